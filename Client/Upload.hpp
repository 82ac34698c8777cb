// The upload of one image file: opening and measuring it, asking for the
// name, the metadata exchange, the data with its progress, both verdicts.
#pragma once

#include "ClientLogic.hpp"
#include "Console.hpp"
#include "Protocol.hpp"

namespace upload {

// Runs the upload the console line asked for. True only when the server
// stored the file; every other outcome has been shown. A lost connection or
// a failed system call ends the program instead.
bool sendImage(int sock, char (&buf)[proto::kReceiveBufferSize], const client::ImageRequest &request,
               console::Reader &console);

} // namespace upload
