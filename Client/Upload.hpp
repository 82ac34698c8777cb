// The upload of one image file: opening and measuring it (ImageFile), choosing the
// name, the metadata exchange, the data with its progress, both verdicts.
// At the console every step is shown as it happens; from the command line
// the upload is quiet and its outcome is reported by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ClientLogic.hpp"
#include "Console.hpp"
#include "Protocol.hpp"
#include "ServerLink.hpp"

namespace upload {

// Runs the upload the console line asked for. True only when the server
// stored the file; every other outcome has been shown. A lost connection or
// a failed system call ends the program instead.
bool sendImage(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize],
               const client::ImageRequest &request, console::Reader &console);

// The outcome of an upload from the command line.
struct Result {
    bool stored = false;
    std::string name;       // the name the server stores it under
    std::int32_t size = 0;  // its bytes
    std::string why;        // when not stored: why, as it follows "FILE: "
};

// Uploads the file at `path` under its own file name, or under `name` with
// the file's extension added, showing nothing on standard output.
Result sendFile(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize], const std::string &path,
                const std::optional<std::string> &name);

} // namespace upload
