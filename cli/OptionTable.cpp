/*
 * Walks argv against a program's option rows and builds the help texts from those same rows.
 * Parsing is a single pass that hands each option or operand to the apply callback as soon as it
 * is recognised, so the ones ahead of an error have already taken effect. Errors travel up as
 * strings, where an empty one means carry on. The synopsis and the option list spell an option
 * through one shared helper, so they agree on its name and value word.
 */
#include "OptionTable.h"

namespace zentrel::cli {

namespace {

constexpr std::size_t synopsisWidth = 76;
constexpr std::size_t helpColumn = 24;

// Escaping keeps a message on one line even when the argument it quotes contains line feeds or
// other control bytes.
std::string quoted(const std::string& text)
{
    return "'" + escapeControlChars(text) + "'";
}

// One pass over argv; each member function returns an error message or "".
class Parser {
public:
    Parser(const Syntax& syntax, const std::vector<OptionInfo>& rows, int argc, const char* const* argv,
        ApplyFunction apply, void* context)
        : syntax(syntax), rows(rows), argc(argc), argv(argv), apply(apply), context(context)
    {
    }

    std::string run()
    {
        bool optionsEnded = false;
        for (i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            std::string error;
            // A lone "-" and an empty argument are operands, as is everything after "--".
            if (optionsEnded || arg.size() < 2 || arg[0] != '-')
                error = takeOperand(arg);
            else if (arg == "--")
                optionsEnded = true;
            else if (arg[1] == '-')
                error = longOption(arg);
            else
                error = shortOptions(arg);
            if (!error.empty())
                return error;
        }
        return std::string();
    }

private:
    std::string takeOperand(const std::string& arg)
    {
        if (!syntax.operands)
            return "unexpected argument " + quoted(arg);
        return apply(context, -1, arg);
    }

    // Returns the row, or -1 for an unknown or ambiguous name. An exact match wins wherever it
    // stands: with rows port and port-offset, "port" finds the first, while "por" fits both and
    // gives -1.
    int findLong(const std::string& name) const
    {
        int prefixed = -1;
        int prefixCount = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::string longName = rows[r].longName;
            if (name == longName)
                return int(r);
            // The empty name, as in "--=x", is kept out because it is a prefix of every long name
            // and would select the row of a one-row table.
            if (syntax.abbreviations && !name.empty() && longName.compare(0, name.size(), name) == 0) {
                prefixed = int(r);
                ++prefixCount;
            }
        }
        return prefixCount == 1 ? prefixed : -1;
    }

    int findShort(char name) const
    {
        // A shortName of 0 marks a row with only a long form, which no letter may select.
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (rows[r].shortName && rows[r].shortName == name)
                return int(r);
        return -1;
    }

    // The value of an option that takes one, from the next argument.
    std::string nextValue(const std::string& name, std::string& value)
    {
        // The bounds test must come first, as argv[argc] is null in a normal argument list.
        // Without dashValues even "--" counts as a missing value; with it, "--" is taken as the
        // value.
        const bool missing = i + 1 >= argc || (!syntax.dashValues && (argv[i + 1][0] == '-' || argv[i + 1][0] == '\0'));
        if (missing)
            return "option " + quoted(name) + " needs a value";
        // Advances the index that run() loops over, so the value is not read again as an argument
        // of its own.
        value = argv[++i];
        return std::string();
    }

    std::string longOption(const std::string& arg)
    {
        // Splits at the first '=', so --a=b=c has the value "b=c". Without one, equals is npos and
        // name is the whole argument. The name keeps its dashes for the messages.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const int row = findLong(name.substr(2));
        if (row < 0)
            return "unknown option " + quoted(name);
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            if (!rows[row].valueName)
                return "option " + quoted(name) + " takes no value";
            // Only an empty value counts as missing here; after '=' a leading '-' is plainly part
            // of the value.
            if (value.empty() && !syntax.dashValues)
                return "option " + quoted(name) + " needs a value";
        } else if (rows[row].valueName) {
            std::string error = nextValue(name, value);
            if (!error.empty())
                return error;
        }
        return apply(context, row, value);
    }

    std::string shortOptions(const std::string& arg)
    {
        // Without bundling only two-character arguments pass, so -p25100 is refused whole and a
        // value comes from the next argument.
        if (!syntax.bundling && arg.size() != 2)
            return "unknown option " + quoted(arg);
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const int row = findShort(arg[at]);
            const std::string name = syntax.bundling ? std::string("-") + arg[at] : arg;
            if (row < 0)
                return "unknown option " + quoted(name);
            std::string value;
            if (rows[row].valueName) {
                // The rest of the argument is the value (-p25100), else the next one.
                value = arg.substr(at + 1);
                // Ends the loop over letters, since the rest was the value: -fp25100 applies f,
                // then p with 25100.
                at = arg.size();
                if (value.empty()) {
                    std::string error = nextValue(name, value);
                    if (!error.empty())
                        return error;
                }
            }
            std::string error = apply(context, row, value);
            if (!error.empty())
                return error;
        }
        return std::string();
    }

    // References to the caller's objects, which must outlive the parser; parseArguments uses it
    // within one expression.
    const Syntax& syntax;
    const std::vector<OptionInfo>& rows;
    const int argc;
    const char* const* argv;
    const ApplyFunction apply;
    void* const context;
    int i = 1;
};

std::string form(const OptionInfo& row)
{
    return std::string("--") + row.longName + (row.valueName ? std::string(" ") + row.valueName : "");
}

// The bracketed words of the options that do not end at once, in table order.
std::vector<std::string> synopsisWords(const std::vector<OptionInfo>& rows)
{
    std::vector<std::string> words;
    const OptionInfo* previous = nullptr;
    for (const OptionInfo& row : rows) {
        if (row.endsAtOnce)
            continue;
        // Joins neighbouring rows only. Group 0 means no group, so it must not match itself.
        if (previous && row.group != 0 && row.group == previous->group) {
            std::string& word = words.back();
            word.insert(word.rfind(']'), " | " + form(row));
        } else if (previous && row.nested) {
            std::string& word = words.back();
            // Inserting before the last ']' keeps the row inside its predecessor's brackets:
            // "[--loop]" becomes "[--loop [--loop-gap MS]]". A second nested row then lands beside
            // the first, not within it.
            word.insert(word.rfind(']'), " [" + form(row) + "]" + (row.repeatable ? "..." : ""));
        } else {
            words.push_back("[" + form(row) + "]" + (row.repeatable ? "..." : ""));
        }
        previous = &row;
    }
    return words;
}

}  // namespace

std::string parseArguments(const Syntax& syntax, const std::vector<OptionInfo>& rows, int argc, const char* const* argv,
    ApplyFunction apply, void* context)
{
    return Parser(syntax, rows, argc, argv, apply, context).run();
}

std::string synopsisSection(const Syntax& syntax, const std::vector<OptionInfo>& rows)
{
    const std::string program = syntax.program;
    std::vector<std::string> words = synopsisWords(rows);
    if (syntax.operands)
        words.push_back(syntax.operands);
    std::string text;
    std::string line = "    " + program;
    for (const std::string& word : words) {
        // Breaks only if the line already holds a word beyond the indented program name. A word
        // too wide for any line therefore stands alone instead of leaving an empty line before it.
        if (line.size() + 1 + word.size() > synopsisWidth && line.size() > 4 + program.size()) {
            text += line + "\n";
            line = std::string(4 + program.size(), ' ');
        }
        line += " " + word;
    }
    text += line + "\n";
    std::string ending;
    for (const OptionInfo& row : rows)
        if (row.endsAtOnce)
            ending += (ending.empty() ? "" : " | ") + form(row);
    // The options that end at once get a line of their own, which is not wrapped.
    if (!ending.empty())
        text += "    " + program + " " + ending + "\n";
    return text;
}

std::string optionsSection(const std::vector<OptionInfo>& rows)
{
    std::string text;
    for (const OptionInfo& row : rows) {
        std::string names = "    ";
        if (row.shortName)
            names += std::string("-") + row.shortName + ", ";
        names += form(row);
        // At least two spaces must separate names and help. "    -h, --help" has 14 characters and
        // gets 10 spaces; names of up to 22 fit, longer ones push the help to the next line.
        names += names.size() + 2 <= helpColumn ? std::string(helpColumn - names.size(), ' ')
                                                : "\n" + std::string(helpColumn, ' ');
        text += names;
        for (const char* c = row.help; *c; ++c) {
            text += *c;
            if (*c == '\n')
                text += std::string(helpColumn, ' ');
        }
        text += '\n';
    }
    return text;
}

std::string usageLine(const char* program, const std::string& message)
{
    return std::string(program) + ": " + message + "; see '" + program + " --help'";
}

std::string versionLine(const char* program)
{
    return std::string(program) + " " + ZENTREL_VERSION;
}

std::string escapeControlChars(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and pass through
        // unchanged, which keeps UTF-8 text readable.
        const unsigned char b = static_cast<unsigned char>(ch);
        // Doubling the backslash keeps a typed \n distinct from an escaped line feed.
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            // High digit first, always two digits: byte 0x1b becomes \x1b and 0x07 becomes \x07.
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace zentrel::cli
