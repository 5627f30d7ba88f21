// The autostart entry's Exec line: written as the Desktop Entry rules ask,
// and read back by those rules to the same program path.
#include "app/autostart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The Exec value of an entry's text.
std::string exec_value(const std::string& entry) {
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto start = at + 6;
    return entry.substr(start, entry.find('\n', start) - start);
}

// How a desktop reads an Exec value: first the string escapes of the value
// (\s \n \t \r \\), then the arguments (quoted ones with \" \` \$ \\), then
// the field code %%. None when the value breaks a rule.
std::optional<std::vector<std::string>> read_exec(const std::string& value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            default: return std::nullopt;
        }
    }
    std::vector<std::string> args;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;
                const char c = text[i];
                if (c == '"') break;
                if (c == '`' || c == '$') return std::nullopt;  // reserved: must be escaped
                if (c == '\\') {
                    if (++i == text.size()) return std::nullopt;
                    const char e = text[i];
                    if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
                    arg += e;
                    continue;
                }
                arg += c;
            }
            ++i;
        } else {
            while (i < text.size() && text[i] != ' ') arg += text[i++];
        }
        std::string plain;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%') {
                plain += arg[k];
                continue;
            }
            if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;  // a field code
            plain += '%';
            ++k;
        }
        args.push_back(plain);
    }
    return args;
}

TEST(Autostart, ExecQuotesEveryReservedCharacter) {
    struct Case {
        const char* name;
        std::string program;
        std::string exec;  // the Exec value as written in the file
    };
    const Case cases[] = {
        {"plain", "/opt/brelo/quor-app", R"("/opt/brelo/quor-app" --background)"},
        {"spaces", "/opt/Brelo Compute/quor-app", R"("/opt/Brelo Compute/quor-app" --background)"},
        {"double quote", "/opt/a\"b/quor-app", R"("/opt/a\\"b/quor-app" --background)"},
        {"single quote", "/home/o'neil/quor-app", R"("/home/o'neil/quor-app" --background)"},
        {"dollar", "/opt/$HOME/quor-app", R"("/opt/\\$HOME/quor-app" --background)"},
        {"backquote", "/opt/`id`/quor-app", R"("/opt/\\`id\\`/quor-app" --background)"},
        {"backslash", "/opt/a\\b/quor-app", R"("/opt/a\\\\b/quor-app" --background)"},
        {"backslash before a quote", "/opt/a\\\"/quor-app", R"("/opt/a\\\\\\"/quor-app" --background)"},
        {"percent", "/opt/100%/quor-app", R"("/opt/100%%/quor-app" --background)"},
        {"field code", "/opt/%U/quor-app", R"("/opt/%%U/quor-app" --background)"},
        {"line break", "/opt/a\nb/quor-app", R"("/opt/a\nb/quor-app" --background)"},
        {"tab", "/opt/a\tb/quor-app", R"("/opt/a\tb/quor-app" --background)"},
        {"all at once", "/t m/\"'$`\\%/q", R"("/t m/\\"'\\$\\`\\\\%%/q" --background)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string entry = autostart::entry_text(c.program);
        const std::string exec = exec_value(entry);
        EXPECT_EQ(exec, c.exec);
        const auto args = read_exec(exec);
        ASSERT_TRUE(args.has_value()) << exec;
        EXPECT_EQ(*args, (std::vector<std::string>{c.program, "--background"}));
        EXPECT_EQ(entry.find('\r'), std::string::npos);
    }
}

}  // namespace
