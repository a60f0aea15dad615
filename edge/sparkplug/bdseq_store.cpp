/*
 * Keeps the last used bdSeq in memory and, when a path is set, in a one-line file. load fills
 * last_, claimNext advances it and records the new number before handing it out, and giveBack
 * undoes the latest claim. load has to come before the first claim, since otherwise counting
 * starts from -1 again and could repeat a number.
 */
#include "edge/sparkplug/bdseq_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnel::edge {

namespace {
constexpr std::string_view kKey = "bdSeq=";
}

BdSeqStore::BdSeqStore(std::string path) : path_(std::move(path)) {}

bool BdSeqStore::load(std::string& error) {
    if (path_.empty()) return true;
    std::ifstream in(path_);
    if (!in) {
        // Only a missing file counts as a first start: last_ stays -1 and the first claim yields
        // 0.
        if (errno == ENOENT) return true;
        error = "cannot read the state file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    if (!std::getline(in, line)) return true;  // empty: no number used yet
    if (line.rfind(kKey, 0) != 0) {
        error = "the state file " + path_ + " does not hold a bdSeq line";
        return false;
    }
    const std::string digits = line.substr(kKey.size());
    int value = -1;
    // The length and digit tests come first so that std::stoi sees at most three digits and cannot
    // throw. "256" passes both and is refused by the comparison with 255.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stoi(digits)) > 255) {
        error = "the state file " + path_ + " holds a bdSeq outside 0..255";
        return false;
    }
    last_ = value;
    return true;
}

bool BdSeqStore::claimNext(std::uint8_t& claimed, std::string& error) {
    // From -1 this gives 0, and from 255 it gives 256 % 256 = 0.
    const int next = (last_ + 1) % 256;
    // The members change only once the write has succeeded, so a failed claim leaves the state as
    // it was and can be tried again.
    if (!write(next, error)) return false;
    previous_ = last_;
    last_ = next;
    claimed = static_cast<std::uint8_t>(next);
    return true;
}

void BdSeqStore::giveBack() {
    std::string ignored;
    // If the write fails, last_ keeps the claimed number, so a number is skipped and not repeated.
    if (write(previous_, ignored)) last_ = previous_;
}

// Written to a temporary file, flushed to disk and renamed over the old one,
// so that a crash leaves either the old number or the new one.
bool BdSeqStore::write(int last, std::string& error) const {
    if (path_.empty()) return true;
    const std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The state directory is made on first use.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        error = "cannot write the state file " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // -1 is stored as an empty file, which load reads back as no number used yet.
    const std::string text = last < 0 ? std::string() : std::string(kKey) + std::to_string(last) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        error = "cannot write the state file " + path_ + ": " + std::strerror(ok ? errno : saved);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace tarnel::edge
