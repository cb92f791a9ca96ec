// The shared option table: every argument form, the errors, "--", repeatable
// options, values holding '=', under both conventions the programs use (the
// recorder's strict one and the tools' GNU one), and the --help sections it writes.

#include "OptionTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zentrel::cli::Action;
using zentrel::cli::Option;
using zentrel::cli::OptionTable;
using zentrel::cli::Syntax;

// Runs one set of option rows through two parsers, a strict one and one with the GNU habits, and
// compares the outcome with plain strings. Each row's handler writes into a Settings object, whose
// text() flattens it to one line. A parse case names the table, the arguments, the expected error
// and that line, so it also shows what was set before an error stopped the parse. The last tests
// check the help text built from the same rows.
struct Settings {
    Action action = Action::run;
    bool alpha = false;
    // The dash marks a value never set, which keeps it apart from the empty one that the GNU table
    // accepts for "--beta=".
    std::string beta = "-";
    std::string betaMax = "-";
    // Counted rather than flagged, so that a repeated option shows as g=2.
    int gamma = 0;
    bool epsilon = false;
    std::vector<std::string> deltas;
    std::vector<std::string> operands;

    // Everything set, for comparing with one string.
    std::string text() const
    {
        // An untouched object gives "b=- m=- g=0 d= ops=". Flags add a word only when set, and
        // list items stand in brackets so that an empty operand still shows, as [].
        std::string t = std::string(alpha ? "a " : "") + "b=" + beta + " m=" + betaMax;
        t += " g=" + std::to_string(gamma) + (epsilon ? " e" : "") + " d=";
        for (const std::string& d : deltas)
            t += "[" + d + "]";
        t += " ops=";
        for (const std::string& o : operands)
            t += "[" + o + "]";
        return t + (action == Action::help ? " help" : action == Action::version ? " version" : "");
    }
};

// Defined before the two tables because they are built from it during static initialisation, which
// follows the order in this file. A handler returns an empty string to accept and an error text to
// end the parse. After the handler come three optional values: whether the option repeats, a
// number shared by alternatives such as --gamma and --epsilon, and whether it is shown nested
// inside the row before it, as --beta-max is inside --beta.
const std::vector<Option<Settings>> rows = {
    {'a', "alpha", nullptr, "set alpha", false,
        [](Settings& s, const std::string&) {
            s.alpha = true;
            return std::string();
        }},
    {'b', "beta", "X", "a value;\nrefuses bad", false,
        [](Settings& s, const std::string& value) {
            // Refused before the assignment, so the old value stays and the case expects "b=-".
            if (value == "bad")
                return "refused '" + value + "'";
            s.beta = value;
            return std::string();
        }},
    {0, "beta-max", "N", "largest beta", false,
        [](Settings& s, const std::string& value) {
            s.betaMax = value;
            return std::string();
        },
        false, 0, true},
    {0, "gamma", nullptr, "one more gamma", false,
        [](Settings& s, const std::string&) {
            ++s.gamma;
            return std::string();
        },
        false, 1},
    {0, "epsilon", nullptr, "epsilon instead", false,
        [](Settings& s, const std::string&) {
            s.epsilon = true;
            return std::string();
        },
        false, 1},
    {0, "delta", "DELTA_VALUE", "collected", false,
        [](Settings& s, const std::string& value) {
            s.deltas.push_back(value);
            return std::string();
        },
        true},
    {'h', "help", nullptr, "print this help", true,
        [](Settings& s, const std::string&) { return endWith(s.action, Action::help); }},
    {'V', "version", nullptr, "print the version", true,
        [](Settings& s, const std::string&) { return endWith(s.action, Action::version); }},
};

// Given to the GNU table only; without such a handler the strict table reports an operand as an
// unexpected argument.
std::string addOperand(Settings& s, const std::string& value)
{
    s.operands.push_back(value);
    return std::string();
}

// The recorder's conventions: no operands, bundles, prefixes, or values that look like options.
const OptionTable<Settings> strict({"prog"}, rows);
// The tools' conventions, those of getopt_long.
const OptionTable<Settings> gnu({"prog", "FILE...", true, true, true}, rows, addOperand);

struct ParseCase {
    bool tools;
    std::vector<const char*> args;
    std::string error;     // "": accepted
    std::string settings;  // Settings::text() after the parse, also after an error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Control characters are escaped because one case has a newline and an escape byte in
// its argument.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << (c.tools ? "gnu" : "strict");
    for (const char* arg : c.args)
        *os << " '" << zentrel::cli::escapeControlChars(arg) << "'";
}

class ParseTest : public ::testing::TestWithParam<ParseCase> { };

TEST_P(ParseTest, SettingsAndFirstError)
{
    const ParseCase& c = GetParam();
    // The program name takes the first place, as in main, so the case's own arguments start at
    // index 1.
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Settings s;
    EXPECT_EQ((c.tools ? gnu : strict).parse(int(argv.size()), argv.data(), s), c.error);
    // Checked after a failed parse as well: options before the error keep their effect, those
    // after it have none.
    EXPECT_EQ(s.text(), c.settings);
}

const std::string none = "b=- m=- g=0 d= ops=";

// A long option splits at its first '=', so "--beta=x=y" sets "x=y". A later --beta replaces an
// earlier one while --delta collects, and of --help and --version the first given stays. The empty
// "--delta=" is refused and ends the parse, which leaves [1] and never reaches 2=3.
INSTANTIATE_TEST_SUITE_P(Strict, ParseTest,
    ::testing::Values(ParseCase{false, {}, "", none}, ParseCase{false, {"--alpha"}, "", "a " + none},
        ParseCase{false, {"-a"}, "", "a " + none}, ParseCase{false, {"--beta", "x"}, "", "b=x m=- g=0 d= ops="},
        ParseCase{false, {"-b", "x"}, "", "b=x m=- g=0 d= ops="},
        ParseCase{false, {"--beta=x=y"}, "", "b=x=y m=- g=0 d= ops="},
        ParseCase{false, {"--beta", "x", "--beta", "y"}, "", "b=y m=- g=0 d= ops="},
        ParseCase{false, {"--gamma", "--gamma"}, "", "b=- m=- g=2 d= ops="},
        ParseCase{false, {"--delta", "1", "--delta=", "2", "--delta=2=3"}, "option '--delta' needs a value",
            "b=- m=- g=0 d=[1] ops="},
        ParseCase{false, {"--delta", "1", "--delta=2=3"}, "", "b=- m=- g=0 d=[1][2=3] ops="},
        ParseCase{false, {"--"}, "", none}, ParseCase{false, {"--help", "--version"}, "", none + " help"},
        ParseCase{false, {"-V", "-h"}, "", none + " version"},
        // The first error ends the parse; it wins over --help.
        ParseCase{false, {"--help", "--bogus"}, "unknown option '--bogus'", none + " help"},
        ParseCase{false, {"-a", "--bogus=1", "-b", "x"}, "unknown option '--bogus'", "a " + none},
        ParseCase{false, {"--beta", "bad"}, "refused 'bad'", none},
        ParseCase{false, {"--alp"}, "unknown option '--alp'", none},
        ParseCase{false, {"-ah"}, "unknown option '-ah'", none}, ParseCase{false, {"-x"}, "unknown option '-x'", none},
        ParseCase{false, {"--alpha=1"}, "option '--alpha' takes no value", none},
        ParseCase{false, {"--beta"}, "option '--beta' needs a value", none},
        ParseCase{false, {"--beta="}, "option '--beta' needs a value", none},
        ParseCase{false, {"--beta", ""}, "option '--beta' needs a value", none},
        ParseCase{false, {"-b", "-a"}, "option '-b' needs a value", none},
        ParseCase{false, {"file"}, "unexpected argument 'file'", none},
        ParseCase{false, {"-"}, "unexpected argument '-'", none},
        ParseCase{false, {"--", "--alpha"}, "unexpected argument '--alpha'", none},
        ParseCase{false, {"--be\nta\x1b"}, "unknown option '--be\\nta\\x1b'", none}));

// In "-ab x f" the bundle sets alpha, beta takes the next argument and f is left as an operand. A
// value may look like an option: "--beta -5 -b --" ends with beta as "--". "--bet" fits both
// --beta and --beta-max and is refused, while "--beta-" fits only the longer name.
INSTANTIATE_TEST_SUITE_P(Gnu, ParseTest,
    ::testing::Values(ParseCase{true, {"f1", "-a", "f2"}, "", "a b=- m=- g=0 d= ops=[f1][f2]"},
        ParseCase{true, {"--", "-a", "--"}, "", "b=- m=- g=0 d= ops=[-a][--]"},
        ParseCase{true, {"-", ""}, "", "b=- m=- g=0 d= ops=[-][]"}, ParseCase{true, {"-ah"}, "", "a " + none + " help"},
        ParseCase{true, {"-ab", "x", "f"}, "", "a b=x m=- g=0 d= ops=[f]"},
        ParseCase{true, {"-bx=y"}, "", "b=x=y m=- g=0 d= ops="},
        ParseCase{true, {"--beta", "-5", "-b", "--"}, "", "b=-- m=- g=0 d= ops="},
        ParseCase{true, {"--beta="}, "", "b= m=- g=0 d= ops="},
        // A unique prefix stands for the name; an exact name wins over longer ones.
        ParseCase{true, {"--al", "--beta", "x", "--beta-", "9"}, "", "a b=x m=9 g=0 d= ops="},
        ParseCase{true, {"--bet", "x"}, "unknown option '--bet'", none},
        ParseCase{true, {"-ax"}, "unknown option '-x'", "a " + none},
        ParseCase{true, {"-b"}, "option '-b' needs a value", none},
        ParseCase{true, {"f", "--delta"}, "option '--delta' needs a value", "b=- m=- g=0 d= ops=[f]"},
        ParseCase{true, {"-hb", "bad"}, "refused 'bad'", none + " help"}));

TEST(OptionTable, SynopsisAndOptionsComeFromTheRows)
{
    EXPECT_EQ(gnu.synopsis(),
        "    prog [--alpha] [--beta X [--beta-max N]] [--gamma | --epsilon]\n"
        "         [--delta DELTA_VALUE]... FILE...\n"
        "    prog --help | --version\n");
    // The strict table differs only in the missing FILE..., as it takes no operands.
    EXPECT_EQ(strict.synopsis(),
        "    prog [--alpha] [--beta X [--beta-max N]] [--gamma | --epsilon]\n"
        "         [--delta DELTA_VALUE]...\n"
        "    prog --help | --version\n");
    // Descriptions start after 24 characters, continuation lines too. "--delta DELTA_VALUE" with
    // its indent fills 23 of them, which leaves too small a gap, so its description moves to the
    // next line.
    EXPECT_EQ(gnu.options(),
        "    -a, --alpha         set alpha\n"
        "    -b, --beta X        a value;\n"
        "                        refuses bad\n"
        "    --beta-max N        largest beta\n"
        "    --gamma             one more gamma\n"
        "    --epsilon           epsilon instead\n"
        "    --delta DELTA_VALUE\n"
        "                        collected\n"
        "    -h, --help          print this help\n"
        "    -V, --version       print the version\n");
}

TEST(OptionTable, UsageAndVersionLines)
{
    EXPECT_EQ(zentrel::cli::usageLine("zentrel-cat", "no dump file given"),
        "zentrel-cat: no dump file given; see 'zentrel-cat --help'");
    // The macro has to be a string literal, since it is joined to the one before it at compile
    // time.
    EXPECT_EQ(zentrel::cli::versionLine("zentrel"), "zentrel " ZENTREL_VERSION);
}

}  // namespace
