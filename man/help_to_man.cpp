// Turns a program's --help text, written in man-page sections (a heading in
// capitals at the start of a line, its body indented by four spaces), into a
// man page: help_to_man PROGRAM SECTION OUTPUT.
//
// A paragraph of plain lines is filled; one with deeper indents or column
// gaps (option lists, examples), or in SYNOPSIS, is kept as laid out.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Appends whatever the command prints on standard output to out; standard error is not captured.
// The result is true only for exit status 0, so out may already hold text when it is false.
bool runAndRead(const std::string& command, std::string& out)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return ::pclose(pipe) == 0;
}

// Single-quotes a path for the shell that popen starts. A quote inside closes the string, adds an
// escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& path)
{
    std::string q = "'";
    for (char c : path)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Text for roff: backslashes and minus signs escaped, no control word at a line start.
std::string escaped(const std::string& line)
{
    std::string out;
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // roff takes a line that starts with a dot or an apostrophe as a request and would drop it
    // from the text; the zero-width \& in front makes it ordinary text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

bool isHeading(const std::string& line)
{
    // Any character other than ASCII capitals, digits and spaces rules a heading out: "SEE ALSO"
    // is one, while "Options" and "EXIT-STATUS" stay body text.
    if (line.empty() || line[0] < 'A' || line[0] > 'Z')
        return false;
    for (char c : line)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '))
            return false;
    return true;
}

std::string body(const std::string& line)
{
    // At most four spaces go, so that a deeper indent stays visible to laidOut(): six leading
    // spaces leave two.
    std::size_t strip = 0;
    while (strip < 4 && strip < line.size() && line[strip] == ' ')
        ++strip;
    return line.substr(strip);
}

bool laidOut(const std::string& text)
{
    return !text.empty() && (text[0] == ' ' || text.find("  ") != std::string::npos);
}

void writeParagraph(std::ostream& out, const std::vector<std::string>& lines, bool inName, bool keepLines)
{
    if (lines.empty())
        return;
    // NAME lines go out without a .PP, as the tools that index man pages expect a bare "name \-
    // text" line; escaped() supplies the \- from a plain minus sign.
    if (inName) {
        for (const auto& line : lines)
            out << escaped(line) << "\n";
        return;
    }
    bool keep = keepLines;
    // One laid-out line is enough to keep the whole paragraph unfilled, so an option list with a
    // few plain lines stays together.
    for (const auto& line : lines)
        keep = keep || laidOut(line);
    out << ".PP\n";
    if (keep)
        out << ".nf\n";
    for (const auto& line : lines)
        out << escaped(line) << "\n";
    // No-fill mode lasts until it is switched off, so without this the paragraphs that follow
    // would lose their filling too.
    if (keep)
        out << ".fi\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: help_to_man PROGRAM SECTION OUTPUT\n";
        return 2;
    }
    const std::string program = argv[1];
    std::string help, version;
    if (!runAndRead(quoted(program) + " --help", help) || !runAndRead(quoted(program) + " --version", version)) {
        std::cerr << "help_to_man: " << program << " --help or --version failed\n";
        return 1;
    }
    // Only the first line goes into the title; without a newline, find() gives npos and the whole
    // text is kept.
    version = version.substr(0, version.find('\n'));
    // Without a slash, npos + 1 wraps to 0 and the whole string is the name; "bin/tool" gives
    // "tool".
    std::string name = program.substr(program.find_last_of('/') + 1);
    std::string upper;
    for (char c : name)
        upper += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;

    std::ostringstream page;
    page << ".\\\" Generated from " << name << " --help; edit the program, not this file.\n";
    page << ".TH " << escaped(upper) << " " << argv[2] << " \"\" \"" << escaped(version)
         << "\" \"User Commands\"\n.nh\n";

    std::istringstream in(help);
    std::string line;
    std::vector<std::string> paragraph;
    bool inName = false;
    bool inSynopsis = false;
    bool sawSection = false;
    while (std::getline(in, line)) {
        if (isHeading(line)) {
            // The pending paragraph belongs to the section that ends here, so it has to be written
            // before inName and inSynopsis change.
            writeParagraph(page, paragraph, inName, inSynopsis);
            paragraph.clear();
            page << ".SH " << line << "\n";
            inName = line == "NAME";
            inSynopsis = line == "SYNOPSIS";
            sawSection = true;
        } else if (line.find_first_not_of(' ') == std::string::npos) {
            writeParagraph(page, paragraph, inName, inSynopsis);
            paragraph.clear();
        } else {
            paragraph.push_back(body(line));
        }
    }
    // The last paragraph may have no blank line or heading after it to flush it.
    writeParagraph(page, paragraph, inName, inSynopsis);
    if (!sawSection) {
        std::cerr << "help_to_man: " << name << " --help has no section headings\n";
        return 1;
    }

    // The file is opened only after the checks have passed, so a failed run leaves an existing
    // page as it was. Closing before the test flushes the stream, which brings a late write error
    // to light.
    std::ofstream file(argv[3], std::ios::binary);
    file << page.str();
    file.close();
    if (!file) {
        std::cerr << "help_to_man: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
