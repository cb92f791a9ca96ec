// The recorder's command line as parsed, and the choice of the data folder of
// an installed recorder.

#include "ByteSize.h"
#include "CommandLine.h"
#include "Duration.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace {

using Action = CommandLine::Action;

// One command line and what parsing it must give. The arguments leave out the program name, so {}
// stands for a bare call. The data folder is checked on failing lines too: '--data rec stray' is a
// usage error and still yields "rec".
struct ParseCase {
    std::vector<const char*> args;
    Action action;
    std::string dataFolder;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << "zentrel";
    // The quotes keep an empty argument visible: {"--data", ""} prints as zentrel '--data' ''.
    for (const char* arg : c.args)
        *os << " '" << arg << "'";
}

class ParseTest : public ::testing::TestWithParam<ParseCase> { };

// Runs once for each ParseCase of the list below and checks the action, the folder and the full
// error text together, so a case with an empty error also proves that nothing was reported.
TEST_P(ParseTest, ActionFolderAndErrorLine)
{
    const ParseCase& c = GetParam();
    // The program name takes slot 0 as in main, so {"--data", "rec"} is passed with a count of 3.
    // No null pointer is appended after the last argument, which means the parser has to stop at
    // the count and must not look for a terminator.
    std::vector<const char*> argv{"zentrel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.dataFolder, c.dataFolder);
    EXPECT_EQ(line.error, c.error);
}

// The tail shared by the expected usage errors. It has to be a std::string, because a literal
// followed by + and another literal does not compile. It stands above the tables that append it,
// since globals of one file are initialised in order.
const std::string see = "; see 'zentrel --help'";

// The cases fix some choices that are easy to change by accident. The first of --help and
// --version wins, but the last --data wins. '-hV' is one unknown option, not -h and -V together,
// and '--dat' is not taken as short for --data. For '--bogus=1' the error names the option without
// its value. After '--' even '--help' is a plain argument, and '--data --help' counts as a missing
// value, not as a folder named '--help'.
INSTANTIATE_TEST_SUITE_P(CommandLine, ParseTest,
    ::testing::Values(ParseCase{{}, Action::run, "", ""}, ParseCase{{"--help"}, Action::help, "", ""},
        ParseCase{{"-h"}, Action::help, "", ""}, ParseCase{{"--version"}, Action::version, "", ""},
        ParseCase{{"-V"}, Action::version, "", ""}, ParseCase{{"--help", "--version"}, Action::help, "", ""},
        ParseCase{{"--data", "rec"}, Action::run, "rec", ""},
        ParseCase{{"--data=/tmp/rec"}, Action::run, "/tmp/rec", ""},
        ParseCase{{"--data", "a", "--data", "b"}, Action::run, "b", ""},
        ParseCase{{
                      "--",
                  },
            Action::run, "", ""},
        // Anything wrong wins over everything else, so a typo never starts a recording.
        ParseCase{{"--bogus"}, Action::usageError, "", "zentrel: unknown option '--bogus'" + see},
        ParseCase{{"--help", "--bogus"}, Action::usageError, "", "zentrel: unknown option '--bogus'" + see},
        ParseCase{{"--dat", "x"}, Action::usageError, "", "zentrel: unknown option '--dat'" + see},
        ParseCase{{"--bogus=1"}, Action::usageError, "", "zentrel: unknown option '--bogus'" + see},
        ParseCase{{"-x"}, Action::usageError, "", "zentrel: unknown option '-x'" + see},
        ParseCase{{"-hV"}, Action::usageError, "", "zentrel: unknown option '-hV'" + see},
        ParseCase{{"extra"}, Action::usageError, "", "zentrel: unexpected argument 'extra'" + see},
        ParseCase{{"-"}, Action::usageError, "", "zentrel: unexpected argument '-'" + see},
        ParseCase{{""}, Action::usageError, "", "zentrel: unexpected argument ''" + see},
        ParseCase{{"--data", "rec", "stray"}, Action::usageError, "rec", "zentrel: unexpected argument 'stray'" + see},
        ParseCase{{"--", "--help"}, Action::usageError, "", "zentrel: unexpected argument '--help'" + see},
        ParseCase{{"--data"}, Action::usageError, "", "zentrel: option '--data' needs a value" + see},
        ParseCase{{"--data="}, Action::usageError, "", "zentrel: option '--data' needs a value" + see},
        ParseCase{{"--data", ""}, Action::usageError, "", "zentrel: option '--data' needs a value" + see},
        ParseCase{{"--data", "--help"}, Action::usageError, "", "zentrel: option '--data' needs a value" + see},
        ParseCase{{"--version=2"}, Action::usageError, "", "zentrel: option '--version' takes no value" + see},
        // Control characters of an argument are escaped: the error stays one line.
        ParseCase{{"ex\ntra\t"}, Action::usageError, "", "zentrel: unexpected argument 'ex\\ntra\\t'" + see},
        ParseCase{{"--da\nta=x"}, Action::usageError, "", "zentrel: unknown option '--da\\nta'" + see},
        ParseCase{{"--data", "rec\n", "\x1b[2J"}, Action::usageError, "rec\n",
            "zentrel: unexpected argument '\\x1b[2J'" + see}));

// A limit of 0 means that none was given or that the value was refused. The last of several limits
// wins: '1G' then '2K' gives 2048. A good limit survives a later error, so '4M' followed by
// '--bogus' leaves 4 << 20 beside the usage error.
TEST(CommandLine, BufferLimitTakesASizeOrIsAUsageError)
{
    const struct Case {
        std::vector<const char*> args;
        std::uint64_t limit;
        std::string error;
    } cases[] = {
        {{}, 0, ""},
        {{"--buffer-limit", "4M"}, 4 << 20, ""},
        {{"--buffer-limit=1048576"}, 1 << 20, ""},
        {{"--buffer-limit", "1G", "--buffer-limit", "2K"}, 2048, ""},
        {{"--buffer-limit", "4MB"}, 0, "zentrel: option '--buffer-limit': '4MB' is not a size" + see},
        {{"--buffer-limit", "4M", "--bogus"}, 4 << 20, "zentrel: unknown option '--bogus'" + see},
        {{"--buffer-limit"}, 0, "zentrel: option '--buffer-limit' needs a value" + see},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zentrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        // The expected error is streamed as a label, as the loop does not otherwise tell which
        // case failed. It is empty for the valid lines.
        EXPECT_EQ(line.bufferLimit, c.limit) << c.error;
        EXPECT_EQ(line.error, c.error);
        // The action has no column of its own: a line without an error must run, and a line with
        // one must be a usage error.
        EXPECT_EQ(line.action, c.error.empty() ? Action::run : Action::usageError) << c.error;
    }
}

// Size and time are independent, and the one not given stays 0; their order on the line does not
// matter. This is why '0' and '0s' are refused as values: 0 already stands for a rotation that was
// not asked for. '--rotate-time=1h --rotate-size=64K' gives 3600 seconds and 65536 bytes.
TEST(CommandLine, RotationTakesASizeAndADurationOrIsAUsageError)
{
    const struct Case {
        std::vector<const char*> args;
        std::uint64_t size, seconds;
        std::string error;
    } cases[] = {
        {{}, 0, 0, ""},
        {{"--rotate-size", "500M"}, std::uint64_t{500} << 20, 0, ""},
        {{"--rotate-time=1h", "--rotate-size=64K"}, 64 << 10, 3600, ""},
        {{"--rotate-time", "90"}, 0, 90, ""},
        {{"--rotate-size", "0"}, 0, 0, "zentrel: option '--rotate-size': '0' is not a size" + see},
        {{"--rotate-size", "1T"}, 0, 0, "zentrel: option '--rotate-size': '1T' is not a size" + see},
        {{"--rotate-time", "1d"}, 0, 0, "zentrel: option '--rotate-time': '1d' is not a duration" + see},
        {{"--rotate-time", "0s"}, 0, 0, "zentrel: option '--rotate-time': '0s' is not a duration" + see},
        {{"--rotate-time=1\n"}, 0, 0, "zentrel: option '--rotate-time': '1\\n' is not a duration" + see},
        {{"--rotate-time"}, 0, 0, "zentrel: option '--rotate-time' needs a value" + see},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zentrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.rotateSize, c.size) << c.error;
        EXPECT_EQ(line.rotateSeconds, c.seconds) << c.error;
        EXPECT_EQ(line.error, c.error);
        EXPECT_EQ(line.action, c.error.empty() ? Action::run : Action::usageError) << c.error;
    }
}

// The result is a 64-bit number, but the accepted range ends at 4294967295 seconds, the largest
// 32-bit value, and it is checked after the unit is applied. 1193046h is 4294965600 seconds and
// fits, while 1193047h would be 4294969200 and is refused. Zero, signs, spaces, fractions and
// other units are refused as well.
TEST(Duration, SecondsPlainOrWithSMOrH)
{
    // The seconds of an invalid row are a filler; the loop does not compare them.
    const struct Case {
        const char* text;
        bool valid;
        std::uint64_t seconds;
    } cases[] = {
        {"1", true, 1},
        {"90", true, 90},
        {"90s", true, 90},
        {"15m", true, 900},
        {"15M", true, 900},
        {"1h", true, 3600},
        {"2H", true, 7200},
        {"4294967295", true, 4294967295u},
        {"4294967295s", true, 4294967295u},
        {"1193046h", true, std::uint64_t{1193046} * 3600},
        {"1193047h", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"0", false, 0},
        {"0h", false, 0},
        {"", false, 0},
        {"h", false, 0},
        {"1d", false, 0},
        {"1ms", false, 0},
        {"1.5h", false, 0},
        {" 1h", false, 0},
        {"1h ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects. It shows that a refused text leaves the caller's
        // variable untouched, which a start value of 0 could not tell from a parser that clears
        // it.
        std::uint64_t seconds = 7;
        EXPECT_EQ(parseDuration(c.text, seconds), c.valid) << c.text;
        EXPECT_EQ(seconds, c.valid ? c.seconds : 7u) << c.text;
    }
}

// Both options may be repeated and add up, unlike --data or --buffer-limit, where the last one
// counts. A refused value is not stored, so the failing rows expect empty lists.
TEST(CommandLine, FiltersAndForwardTargetsAreCheckedAndKeptInOrder)
{
    // Positions in pattern errors count from 1: in '/a/[b' the bracket is the fourth character. In
    // '/a/{b/c}' the brace counts as unterminated because a '/' comes before its '}'. A forward
    // host is split at a single colon, so '::1:9000' is refused and an IPv6 address needs
    // brackets. These are stripped from the host, while a zone such as %lo stays in it.
    const struct Case {
        std::vector<const char*> args;
        std::vector<std::string> filters;
        std::vector<std::string> forwards;  // host '|' port
        std::string error;
    } cases[] = {
        {{"--filter", "/skeleton/*", "--filter=/joint/{head,hand}"}, {"/skeleton/*", "/joint/{head,hand}"}, {}, ""},
        {{"--filter", "skeleton/*"}, {}, {},
            "zentrel: option '--filter': 'skeleton/*' is not an address pattern: it does not start with '/'" + see},
        {{"--filter", "/a/[b"}, {}, {},
            "zentrel: option '--filter': '/a/[b' is not an address pattern: unterminated '[' at position 4" + see},
        {{"--filter", "/a/{b/c}"}, {}, {},
            "zentrel: option '--filter': '/a/{b/c}' is not an address pattern: unterminated '{' at position 4" + see},
        {{"--forward", "127.0.0.1:9000", "--forward=studio.local:65535"}, {}, {"127.0.0.1|9000", "studio.local|65535"},
            ""},
        {{"--forward", "host:9000:1"}, {}, {}, "zentrel: option '--forward': 'host:9000:1' is not HOST:PORT" + see},
        {{"--forward", "9000"}, {}, {}, "zentrel: option '--forward': '9000' is not HOST:PORT" + see},
        {{"--forward", ":9000"}, {}, {}, "zentrel: option '--forward': ':9000' is not HOST:PORT" + see},
        {{"--forward", "::1:9000"}, {}, {}, "zentrel: option '--forward': '::1:9000' is not HOST:PORT" + see},
        {{"--forward", "host:"}, {}, {}, "zentrel: option '--forward': 'host:': the port is not 1-65535" + see},
        {{"--forward", "host:0"}, {}, {}, "zentrel: option '--forward': 'host:0': the port is not 1-65535" + see},
        {{"--forward", "host:65536"}, {}, {},
            "zentrel: option '--forward': 'host:65536': the port is not 1-65535" + see},
        {{"--forward", "host:+80"}, {}, {}, "zentrel: option '--forward': 'host:+80': the port is not 1-65535" + see},
        {{"--forward", "[::1]:9000", "--forward", "[fe80::1%lo]:9001", "--forward=[::ffff:127.0.0.1]:9002"}, {},
            {"::1|9000", "fe80::1%lo|9001", "::ffff:127.0.0.1|9002"}, ""},
        {{"--forward", "[localhost]:9000"}, {}, {},
            "zentrel: option '--forward': '[localhost]:9000': the address in brackets is not an IPv6 address" + see},
        {{"--forward", "[fe80::1]:9000"}, {}, {},
            "zentrel: option '--forward': '[fe80::1]:9000': a link-local address needs its interface, as in "
            "[fe80::1%eth0]"
                + see},
        {{"--forward", "[127.0.0.1]:9000"}, {}, {},
            "zentrel: option '--forward': '[127.0.0.1]:9000': the address in brackets is not an IPv6 address" + see},
        {{"--forward", "[::1]9000"}, {}, {}, "zentrel: option '--forward': '[::1]9000' is not HOST:PORT" + see},
        {{"--forward", "[::1"}, {}, {}, "zentrel: option '--forward': '[::1' is not HOST:PORT" + see},
        {{"--forward", "[]:9000"}, {}, {}, "zentrel: option '--forward': '[]:9000' is not HOST:PORT" + see},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zentrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.error, c.error);
        EXPECT_EQ(line.action, c.error.empty() ? Action::run : Action::usageError) << c.error;
        EXPECT_EQ(line.filters, c.filters) << c.error;
        // Host and port are joined with '|' because a colon would blur into an IPv6 host:
        // '::1|9000' stays readable where '::1:9000' would not.
        std::vector<std::string> forwards;
        for (const ForwardTarget& target : line.forwards)
            forwards.push_back(target.host + "|" + std::to_string(target.port));
        EXPECT_EQ(forwards, c.forwards) << c.error;
    }
}

// Resolving is a separate step after parsing, and it fills in the numeric addresses in place. The
// test asks the system's resolver and needs a loopback interface named lo.
TEST(CommandLine, ForwardHostsResolveToIpv4OnceOrNameTheFailure)
{
    std::vector<ForwardTarget> targets{{"127.0.0.9:1", "127.0.0.9", 1, 0}, {"localhost:2", "localhost", 2, 0}};
    std::string error;
    ASSERT_TRUE(resolveForwardTargets(targets, error)) << error;
    EXPECT_EQ(targets[0].address, 0x7F000009u);
    EXPECT_EQ(targets[1].address >> 24, 127u);
    // The top-level domain .invalid is reserved and is never registered, so this name cannot start
    // to resolve one day.
    std::vector<ForwardTarget> unknown{{"a.invalid:1", "a.invalid", 1, 0}};
    EXPECT_FALSE(resolveForwardTargets(unknown, error));
    // A result of 0 from rfind with start 0 means that the text begins with this prefix. What
    // follows the last colon is left open, because the resolver's own wording differs between
    // systems.
    EXPECT_EQ(error.rfind("zentrel: option '--forward': 'a.invalid:1': cannot resolve a.invalid: ", 0), 0u) << error;
    // [ADDR] is read as it is written; a zone names the interface.
    ForwardTarget six, zoned;
    // parse returns the error text, so an empty string is success. These are assertions because
    // resolving a target that did not parse would say nothing.
    ASSERT_EQ(six.parse("[::1]:3"), "");
    ASSERT_EQ(zoned.parse("[fe80::1%lo]:4"), "");
    std::vector<ForwardTarget> ipv6{six, zoned};
    ASSERT_TRUE(resolveForwardTargets(ipv6, error)) << error;
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&ipv6[0].address6));
    // An address without a zone has scope 0, the value that names no interface.
    EXPECT_EQ(ipv6[0].scope, 0u);
    EXPECT_TRUE(IN6_IS_ADDR_LINKLOCAL(&ipv6[1].address6));
    EXPECT_EQ(ipv6[1].scope, 1u) << "lo is the first interface";
}

// The upper end is the full 64-bit range, checked after the suffix is applied. 17179869183G is
// (2^34 - 1) * 2^30, which is 2^64 - 2^30 and fits. One more G would be exactly 2^64, which an
// unchecked shift would wrap to 0. A suffix is a single letter in either case, so '4MB' is
// refused.
TEST(ByteSize, PlainBytesOrPowersOf1024)
{
    const struct Case {
        const char* text;
        bool valid;
        std::uint64_t bytes;
    } cases[] = {
        {"1", true, 1},
        {"4096", true, 4096},
        {"64K", true, 64 << 10},
        {"64k", true, 64 << 10},
        {"256M", true, std::uint64_t{256} << 20},
        {"3G", true, std::uint64_t{3} << 30},
        {"17179869183G", true, std::uint64_t{17179869183} << 30},
        {"18446744073709551615", true, 18446744073709551615u},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"0", false, 0},
        {"0K", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"4T", false, 0},
        {"4MB", false, 0},
        {"4 M", false, 0},
        {" 4M", false, 0},
        {"-4M", false, 0},
        {"+4", false, 0},
        {"1.5G", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // As with durations, 7 is expected by no row and shows that a refused text does not write
        // to the result.
        std::uint64_t bytes = 7;
        EXPECT_EQ(parseByteSize(c.text, bytes), c.valid) << c.text;
        EXPECT_EQ(bytes, c.valid ? c.bytes : 7u) << c.text;
    }
    // The text uses the largest unit that divides the size without a remainder, so nothing is
    // rounded away: 1536 << 10 is one and a half MiB and is shown as 1536 KiB, and 1000 stays in
    // bytes. Exactly one byte takes the singular.
    EXPECT_EQ(byteSizeText(std::uint64_t{256} << 20), "256 MiB");
    EXPECT_EQ(byteSizeText(std::uint64_t{2} << 30), "2 GiB");
    EXPECT_EQ(byteSizeText(1536 << 10), "1536 KiB");
    EXPECT_EQ(byteSizeText(1000), "1000 bytes");
    EXPECT_EQ(byteSizeText(1), "1 byte");
}

TEST(CommandLine, HelpHasTheManPageSectionsAndEveryOption)
{
    const std::string help = usageText();
    // Where the next search starts. It moves forward with each heading found, so a heading that
    // exists but stands too early fails the test.
    std::size_t at = 0;
    for (const char* heading :
        {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "MODES\n", "OPTIONS\n", "FILES\n", "SIGNALS\n", "EXIT STATUS\n"}) {
        // The newline in front of the help lets NAME, which opens the text, match the same way as
        // the later headings. The newline in the search term keeps a word at the end of an
        // ordinary line from passing as a heading.
        std::size_t found = ("\n" + help).find(std::string("\n") + heading, at);
        ASSERT_NE(found, std::string::npos) << heading << "in order";
        // One past the newline, which is the first letter of the heading. The positions stay
        // comparable between rounds because the same newline is put in front each time.
        at = found + 1;
    }
    EXPECT_EQ(help.rfind("NAME\n    zentrel - ", 0), 0u);
    std::istringstream lines(help);
    // The limit keeps the help within an 80-column terminal. It counts bytes, so a character
    // outside ASCII would count more than once.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    // The newline and four spaces tie a match to the line that introduces the option, so a mention
    // in running text does not count. Two spaces at the end mean that the description follows on
    // the same line; a newline means that it starts below.
    for (const char* option : {"\n    --data DIR  ", "\n    --buffer-limit SIZE\n", "\n    --filter PATTERN  ",
             "\n    --forward HOST:PORT\n", "\n    --rotate-size SIZE  ", "\n    --rotate-time DURATION\n",
             "\n    -h, --help  ", "\n    -V, --version  "})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // The two literals are joined by the compiler, so ZENTREL_VERSION has to be defined as a
    // quoted string.
    EXPECT_EQ(versionText(), "zentrel " ZENTREL_VERSION);
}

// The folder of the running program, the folder that installing puts it in, and whether the two
// are the same place.
struct InstalledCase {
    std::string executableDir;
    std::string binDir;
    bool installed;
};

class InstalledTest : public ::testing::TestWithParam<InstalledCase> { };

// A trailing slash on either side and a '..' inside a path must not matter. The folders have to
// match as a whole: /usr/local is not installed although it contains bin, and a staged copy under
// /tmp is not although its path ends the same way.
TEST_P(InstalledTest, ComparesTheFoldersNotTheirSpelling)
{
    EXPECT_EQ(runsInstalled(GetParam().executableDir, GetParam().binDir), GetParam().installed);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, InstalledTest,
    ::testing::Values(InstalledCase{"/usr/local/bin/", "/usr/local/bin", true},
        InstalledCase{"/usr/local/bin", "/usr/local/bin/", true},
        InstalledCase{"/usr/local/bin/", "/usr/local/sbin/../bin", true},
        InstalledCase{"/home/u/zentrel/build/", "/usr/local/bin", false},
        InstalledCase{"/tmp/stage/usr/local/bin/", "/usr/local/bin", false},
        InstalledCase{"/usr/local/", "/usr/local/bin", false}));

// Here the two paths stay different however their text is tidied, so the comparison has to follow
// the link on disk. That is why this case builds real folders instead of joining the table above.
TEST(CommandLine, InstalledThroughALinkedFolderCountsAsInstalled)
{
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("prefix/bin"));
    std::filesystem::create_directory_symlink(dir.file("prefix"), dir.file("link"));
    EXPECT_TRUE(runsInstalled(dir.file("prefix/bin/"), dir.file("link/bin")));
    // The link must not make the match looser: the parent of bin is still a different folder.
    EXPECT_FALSE(runsInstalled(dir.file("prefix/"), dir.file("link/bin")));
}

// The two variables are pointers because getenv gives null for one that is not set. Null and an
// empty string are separate cases and must lead to the same folder.
struct FolderCase {
    const char* xdgDataHome;
    const char* home;
    std::string folder;
};

class FolderTest : public ::testing::TestWithParam<FolderCase> { };

TEST_P(FolderTest, XdgDataHomeThenHome)
{
    EXPECT_EQ(installedDataFolder(GetParam().xdgDataHome, GetParam().home), GetParam().folder);
}

// XDG_DATA_HOME counts only as an absolute path; null, empty or relative, it is passed over for
// HOME with .local/share. HOME has to be absolute too, and when neither will do the result is an
// empty string, which a caller must check for. Slashes are not doubled: '/x/share/' gives
// '/x/share/zentrel', and a HOME of '/' gives '/.local/share/zentrel'.
INSTANTIATE_TEST_SUITE_P(CommandLine, FolderTest,
    ::testing::Values(FolderCase{"/x/share", "/home/u", "/x/share/zentrel"},
        FolderCase{"/x/share/", "/home/u", "/x/share/zentrel"},
        FolderCase{nullptr, "/home/u", "/home/u/.local/share/zentrel"},
        FolderCase{"", "/home/u", "/home/u/.local/share/zentrel"},
        FolderCase{"relative/share", "/home/u", "/home/u/.local/share/zentrel"},
        FolderCase{nullptr, "/", "/.local/share/zentrel"}, FolderCase{nullptr, nullptr, ""},
        FolderCase{nullptr, "", ""}, FolderCase{"rel", "also-relative", ""}));

// -p/--ports, --control and --bind: what each takes, and the one line for what it does not.
TEST(CommandLine, PortsControlAndBindOrAUsageError)
{
    // A second -p replaces the first list instead of adding to it, and errors name '--ports' even
    // when -p was typed. Leading zeros are accepted and read as decimal, so 007 is port 7. A
    // number too long for an integer is reported as outside the range, not as malformed.
    const struct Case {
        std::vector<const char*> args;
        std::vector<std::uint16_t> ports;
        // 0 means no control port was given, which is free to use because '--control 0' is
        // refused.
        std::int32_t control;
        std::uint32_t bind;
        std::string error;
    } cases[] = {
        {{}, {}, 0, 0, ""},
        {{"-p", "9000"}, {9000}, 0, 0, ""},
        {{"--ports", "9000,47100-47102"}, {9000, 47100, 47101, 47102}, 0, 0, ""},
        // A port listed twice is one recorder, where it was first listed.
        {{"--ports=9001,9000-9002,9001"}, {9001, 9000, 9002}, 0, 0, ""},
        {{"-p", "1,65535,007"}, {1, 65535, 7}, 0, 0, ""},
        {{"-p", "9000", "-p", "9001"}, {9001}, 0, 0, ""},
        {{"--control", "9100", "--bind", "127.0.0.1"}, {}, 9100, 0x7f000001, ""},
        {{"--bind=192.168.1.20", "--bind", "0.0.0.0"}, {}, 0, 0, ""},
        {{"-p", "0"}, {}, 0, 0, "zentrel: option '--ports': port '0' is outside 1-65535" + see},
        {{"-p", "65536"}, {}, 0, 0, "zentrel: option '--ports': port '65536' is outside 1-65535" + see},
        {{"-p", "99999999999999999999999"}, {}, 0, 0,
            "zentrel: option '--ports': port '99999999999999999999999' is outside 1-65535" + see},
        {{"-p", "9002-9000"}, {}, 0, 0, "zentrel: option '--ports': range '9002-9000' runs backwards" + see},
        {{"-p", "1-1000,500"}, {}, 0, 0, ""},
        {{"-p", "1-1000,1001"}, {}, 0, 0, "zentrel: option '--ports': more than 1000 ports" + see},
        {{"-p", "9000,"}, {}, 0, 0, "zentrel: option '--ports': '9000,' has an empty item" + see},
        {{"--ports=,9000"}, {}, 0, 0, "zentrel: option '--ports': ',9000' has an empty item" + see},
        {{"--ports="}, {}, 0, 0, "zentrel: option '--ports' needs a value" + see},
        {{"--ports=-9000"}, {}, 0, 0,
            "zentrel: option '--ports': '-9000' is neither a port nor a range of ports" + see},
        {{"-p", "9000-"}, {}, 0, 0, "zentrel: option '--ports': '9000-' is neither a port nor a range of ports" + see},
        {{"-p", "9000-9001-9002"}, {}, 0, 0,
            "zentrel: option '--ports': '9000-9001-9002' is neither a port nor a range of ports" + see},
        {{"-p", "+9000"}, {}, 0, 0, "zentrel: option '--ports': '+9000' is neither a port nor a range of ports" + see},
        {{"-p", "9000 9001"}, {}, 0, 0,
            "zentrel: option '--ports': '9000 9001' is neither a port nor a range of ports" + see},
        {{"-p", "osc\n"}, {}, 0, 0, "zentrel: option '--ports': 'osc\\n' is neither a port nor a range of ports" + see},
        {{"--control", "0"}, {}, 0, 0, "zentrel: option '--control': '0' is not a port in 1-65535" + see},
        {{"--control", "9000,9001"}, {}, 0, 0,
            "zentrel: option '--control': '9000,9001' is not a port in 1-65535" + see},
        {{"--control", "x"}, {}, 0, 0, "zentrel: option '--control': 'x' is not a port in 1-65535" + see},
        {{"--bind", "localhost"}, {}, 0, 0, "zentrel: option '--bind': 'localhost' is not an IPv4 address" + see},
        {{"--bind", "::1"}, {}, 0, 0, "zentrel: option '--bind': '::1' is not an IPv4 address" + see},
        {{"--bind", "256.0.0.1"}, {}, 0, 0, "zentrel: option '--bind': '256.0.0.1' is not an IPv4 address" + see},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zentrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        // The last argument labels a failure. The check for an empty list is needed because back()
        // on an empty vector is undefined.
        const std::string shown = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(line.error, c.error) << shown;
        EXPECT_EQ(line.action, c.error.empty() ? Action::run : Action::usageError) << shown;
        // What a failing line leaves in the ports, the control port and the bind address is not
        // pinned down here, so their columns carry no meaning in the error rows.
        if (!c.error.empty())
            continue;
        // This row shows that the limit of 1000 counts distinct ports: 500 already lies in 1-1000,
        // so the total stays at 1000, while 1001 in the next row goes over. Its ports column is
        // left empty to avoid writing out the list, and the size is compared instead.
        if (shown != "1-1000,500")
            EXPECT_EQ(line.ports, c.ports) << shown;
        else
            EXPECT_EQ(line.ports.size(), 1000u);
        EXPECT_EQ(line.controlPort, c.control) << shown;
        EXPECT_EQ(line.bindAddress, c.bind) << shown;
    }
}

}  // namespace
