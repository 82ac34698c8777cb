// A fresh directory under the temporary directory, removed with all it
// holds when its holder goes; shared by the tests and the benchmark.
#pragma once

#include <string>
#include <string_view>

namespace scratch {

class Directory {
public:
    // The directory is named `prefix` followed by six random characters.
    explicit Directory(std::string_view prefix = "image-transfer");
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] std::string file(std::string_view name) const;

private:
    std::string path_;
};

} // namespace scratch
