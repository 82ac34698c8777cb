#include "ImageStore.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "ServerLogic.hpp"
#include "Wire.hpp"

namespace server {
namespace {

// Removes the temporary file unless the upload was committed by rename.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile()
    {
        if (!committed_) {
            const int saved = errno;
            (void)::unlink(path_.c_str());
            errno = saved;
        }
    }
    [[nodiscard]] const char *path() const { return path_.c_str(); }
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

// Uploaded files get the permissions a plain create would give them, not the
// owner-only mode of a temporary file.
mode_t createMode()
{
    const mode_t mask = ::umask(0);
    (void)::umask(mask);
    return static_cast<mode_t>(0666) & ~mask;
}

} // namespace

bool storeImage(const char *data, std::size_t length, const char *name)
{
    std::string pattern{kTemporaryPrefix};
    pattern += "XXXXXX";
    const int raw = ::mkstemp(pattern.data());
    if (raw < 0) {
        std::perror("create temporary image file");
        return false;
    }
    wire::Fd file{raw};
    TemporaryFile temporary{pattern};

    if (::fchmod(file.get(), createMode()) < 0) {
        std::perror("set image file mode");
        return false;
    }
    if (wire::writeAll(file.get(), data, length) < 0) {
        std::perror("write image file");
        return false;
    }
    if (::fsync(file.get()) < 0) {
        std::perror("sync image file");
        return false;
    }
    if (::close(file.release()) < 0) {
        std::perror("close image file");
        return false;
    }
    if (::rename(temporary.path(), name) < 0) {
        std::perror("rename image file");
        return false;
    }
    temporary.commit();
    return true;
}

} // namespace server
