// The server's command line: every operator option, its text in the usage
// and how its value is read, in one place; the defaults and their reasons
// are those of the struct it fills (core/ServerOptions.hpp). Parsing is pure
// (argv in, a plain struct or a message out), so main decides what to print
// and how to end.
#pragma once

#include <string>
#include <string_view>

#include "core/ServerOptions.hpp"

namespace server {

enum class OptionsAction { Serve, Help, Version, Fail };

struct ParsedOptions {
    OptionsAction action = OptionsAction::Serve;
    ServerOptions options;
    // Why the command line was refused (action Fail).
    std::string error;
};

// GNU long options; 0 means "no limit" for each of the limits.
ParsedOptions parseOptions(int argc, char *const argv[]);

// The usage text, naming the program as it was called.
std::string usageText(const char *program);

// What a refused command line prints: one line, the reason and where the
// options are listed. Under a service manager each failed start is one
// journal line, not a page of usage; the reason's bytes are escaped so that
// an argument cannot break the line.
std::string refusalLine(const char *program, std::string_view reason);

} // namespace server
