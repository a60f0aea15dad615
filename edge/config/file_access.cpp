/*
 * Opens a path, checks through the descriptor that it is a regular file, and then either reads it
 * to the end or closes it at once. Both public functions open through openRegularFile, which hands
 * over a descriptor only on success; from then on the caller has to close it on each way out.
 */
#include "edge/config/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::edge {
namespace {

// Opens path for reading and checks that it is a regular file; -1 on failure.
int openRegularFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // Asks about the open descriptor, so the file checked is the very one that is read.
    if (::fstat(fd, &st) != 0) {
        // Taken before close(), which may change errno.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path, std::size_t maxBytes, std::string& error) {
    const int fd = openRegularFile(path, error);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any data; the read is simply repeated.
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so content exceeds the limit by at most one buffer before it is
        // dropped. Exactly maxBytes is accepted.
        if (content.size() > maxBytes) {
            error = "is larger than " + std::to_string(maxBytes) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

bool isReadableFile(const std::string& path, std::string& error) {
    const int fd = openRegularFile(path, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace tarnel::edge
