// One table of options per program: the parser over argv, the synopsis and
// the option list of --help all read it. Used by zentrel, zentrel-cat and
// zentrel-replay.
// Errors in cli/: an option's apply function and the parser return the reason
// as a string (empty: fine) and touch nothing else; the program turns it into
// its one usage line, usageLine(), for standard error, and exits with status 2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrel::cli {

// What a parsed command line asks for; the first option that ends at once wins.
enum class Action { run, help, version, usageError };

// For the apply functions of --help and --version: sets action unless one was set before.
inline std::string endWith(Action& current, Action action)
{
    if (current == Action::run)
        current = action;
    return std::string();
}

// One row: an option, its help and what it does to the program's settings S.
template <class S> struct Option {
    char shortName;         // 0: long form only
    const char* longName;   // without the leading "--"
    const char* valueName;  // null: takes no value
    const char* help;       // one or more lines, separated by line feeds
    bool endsAtOnce;        // prints something and exits instead of running
    // Takes the value ("" for an option without one); returns why it is refused, or "".
    std::string (*apply)(S& settings, const std::string& value);
    bool repeatable = false;  // each use counts ("[--port P]..."); otherwise the last one wins
    int group = 0;            // rows with the same nonzero group exclude each other: [--a | --b]
    bool nested = false;      // only with the row before: [--loop [--loop-gap MS]]
};

// A program's conventions.
struct Syntax {
    const char* program;
    const char* operands = nullptr;  // synopsis word for operands ("FILE..."); null: none accepted
    bool bundling = false;           // -fh is -f -h
    bool abbreviations = false;      // a unique prefix of a long name stands for it
    // A value may be empty or begin with '-' (--port-offset -5); otherwise such a
    // value is taken for a forgotten one.
    bool dashValues = false;
};

// What the parser needs of a row, without the settings' type.
struct OptionInfo {
    char shortName;
    const char* longName;
    const char* valueName;
    const char* help;
    bool endsAtOnce;
    bool repeatable;
    int group;
    bool nested;
};

// Called for each option in order with the row's index and value, and for each
// operand with index -1; returns why it is refused, or "".
using ApplyFunction = std::string (*)(void* context, int row, const std::string& value);

// Reads argv[1..argc-1] in order and stops at the first error, which it returns
// (the message without program name); "" when every argument was taken.
std::string parseArguments(const Syntax& syntax, const std::vector<OptionInfo>& rows, int argc, const char* const* argv,
    ApplyFunction apply, void* context);
// "    PROGRAM [--a] [--b X]... OPERANDS\n    PROGRAM --help | --version\n", wrapped.
std::string synopsisSection(const Syntax& syntax, const std::vector<OptionInfo>& rows);
// One entry per row, "    -h, --help              help", continuation lines aligned.
std::string optionsSection(const std::vector<OptionInfo>& rows);

// "PROGRAM: MESSAGE; see 'PROGRAM --help'", without line end.
std::string usageLine(const char* program, const std::string& message);
// "PROGRAM VERSION", without line end.
std::string versionLine(const char* program);
// Text for a diagnostic line: \n, \t, \\ and \xHH for the other control bytes.
std::string escapeControlChars(std::string_view text);

template <class S> class OptionTable {
public:
    // operand: takes each operand; null when the program takes none.
    OptionTable(Syntax syntax, std::vector<Option<S>> rows, std::string (*operand)(S&, const std::string&) = nullptr)
        : syntax(syntax), rows(std::move(rows)), operand(operand)
    {
        if (!operand)
            this->syntax.operands = nullptr;
        for (const Option<S>& o : this->rows)
            infos.push_back(
                {o.shortName, o.longName, o.valueName, o.help, o.endsAtOnce, o.repeatable, o.group, o.nested});
    }

    // Applies argv to settings; returns the first error message, or "".
    std::string parse(int argc, const char* const* argv, S& settings) const
    {
        Call call{this, &settings};
        return parseArguments(syntax, infos, argc, argv, &OptionTable::dispatch, &call);
    }
    std::string synopsis() const { return synopsisSection(syntax, infos); }
    std::string options() const { return optionsSection(infos); }
    const char* program() const { return syntax.program; }

private:
    struct Call {
        const OptionTable* table;
        S* settings;
    };
    static std::string dispatch(void* context, int row, const std::string& value)
    {
        Call& call = *static_cast<Call*>(context);
        if (row < 0)
            return call.table->operand(*call.settings, value);
        return call.table->rows[std::size_t(row)].apply(*call.settings, value);
    }

    Syntax syntax;
    std::vector<Option<S>> rows;
    std::string (*operand)(S&, const std::string&);
    std::vector<OptionInfo> infos;
};

// A tool's command line: parsed into settings, then check(settings) when it is to run; a
// failure becomes settings.error, the usage line, with settings.action the usage error.
template <class S, class Check>
S parseToolLine(const OptionTable<S>& table, const char* program, int argc, const char* const* argv, Check check)
{
    S settings;
    std::string error = table.parse(argc, argv, settings);
    if (error.empty() && settings.action == Action::run)
        error = check(settings);
    if (!error.empty()) {
        settings.action = Action::usageError;
        settings.error = usageLine(program, error);
    }
    return settings;
}

}  // namespace zentrel::cli
