/*
 * Creates a uniquely named directory and deletes its tree in the destructor.
 */
#include "ScratchDir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace scratch {

Directory::Directory(std::string_view prefix)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X in place, so afterwards the pattern is the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

Directory::~Directory()
{
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, as a destructor must not.
    std::filesystem::remove_all(path_, ignored);
}

std::string Directory::file(std::string_view name) const { return path_ + "/" + std::string(name); }

} // namespace scratch
