#include "kit/bind/file_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kit/bind/keep.hpp"
#include "kit/bind/text.hpp"

namespace kit {

namespace {

// OSError for errno, naming `file` (a path object).
[[noreturn]] void raise_os_error(nb::handle file) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_os_error(int code, nb::handle file) {
    errno = code;
    raise_os_error(file);
}

// Runs the Python handlers of signals that came while a call waited (a call cut short by one
// fails with EINTR); raises what a handler raised.
void run_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// open() of something that may make it wait (a FIFO waits for its reader): the GIL is let go
// meanwhile, and a signal's Python handler runs, and may end the wait, as for any Python call.
int open_waiting(const std::string& name, int flags, nb::handle file) {
    for (;;) {
        int fd;
        int failure;
        {
            nb::gil_scoped_release released;
            fd = ::open(name.c_str(), flags);
            failure = errno;
        }
        if (fd >= 0) return fd;
        if (failure != EINTR) raise_os_error(failure, file);
        run_signal_handlers();
    }
}

// An open file descriptor, closed when it goes out of scope unless closed before.
class OpenFile {
  public:
    OpenFile(int fd, nb::handle file) : fd_(fd), file_(file) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    // Writes all of `content` from the file's start, and flushes it to the disk.
    void write_all(const std::string& content) const {
        std::size_t written = 0;
        while (written < content.size()) {
            const ssize_t count = ::pwrite(fd_, content.data() + written, content.size() - written,
                                           static_cast<off_t>(written));
            if (count < 0) {
                if (errno == EINTR) continue;
                raise_os_error(file_);
            }
            written += static_cast<std::size_t>(count);
        }
        if (::fsync(fd_) != 0) raise_os_error(file_);
    }

    // Writes all of `content` to a stream, which may make the writer wait (a FIFO's reader reads
    // slowly): the GIL is let go meanwhile, as in open_waiting.
    void stream_all(const std::string& content) const {
        std::size_t written = 0;
        while (written < content.size()) {
            ssize_t count;
            int failure;
            {
                nb::gil_scoped_release released;
                count = ::write(fd_, content.data() + written, content.size() - written);
                failure = errno;
            }
            if (count < 0) {
                if (failure != EINTR) raise_os_error(failure, file_);
                run_signal_handlers();
                continue;
            }
            written += static_cast<std::size_t>(count);
        }
    }

    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) raise_os_error(file_);
    }

  private:
    int fd_;
    nb::handle file_;
};

// A file is rewritten where it is when it has other hard links (so that every link sees the new
// content) or when its folder takes no new file. The whole text is ready by then, and its room is
// taken before the first byte is written, so that a full disk leaves the file as it was.
void write_in_place(nb::handle file, const std::string& name, const std::string& content) {
    OpenFile out(::open(name.c_str(), O_WRONLY | O_CLOEXEC), file);
    if (out.fd() < 0) raise_os_error(file);
    if (!content.empty()) {
        const int failed = ::posix_fallocate(out.fd(), 0, static_cast<off_t>(content.size()));
        if (failed != 0 && failed != EINVAL && failed != EOPNOTSUPP) raise_os_error(failed, file);
    }
    out.write_all(content);
    if (::ftruncate(out.fd(), static_cast<off_t>(content.size())) != 0) raise_os_error(file);
    out.close();
}

// Gives a new file the owner, group and permissions of the file it replaces, as far as this
// process may; where the group cannot be kept, the group loses its access rather than another
// group gaining it.
void keep_access(int fd, const struct stat& old) {
    mode_t mode = old.st_mode & 0777;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    ::fchmod(fd, mode);
}

// A short name is taken whole into its temporary's name; any file system takes a name this long.
constexpr std::size_t kShortNameBytes = 64;

// The path of a new file beside `name`: "." + the name of `name` + "." + a random tag + ".tmp",
// the name cut (at a character) where the whole would be longer than both it and a short name,
// so that any name the file system takes can be saved.
std::string temporary_beside(const std::string& name) {
    static nb::handle const token_hex = keep_attribute("secrets", "token_hex");
    const std::string tag = "." + nb::cast<std::string>(token_hex(6)) + ".tmp";
    const std::size_t leaf_start = name.rfind('/') + 1;  // 0 when there is no slash
    const std::string_view leaf = std::string_view(name).substr(leaf_start);
    const std::size_t added = 1 + tag.size();
    std::size_t kept = leaf.size();
    if (leaf.size() + added > kShortNameBytes) kept = leaf.size() > added ? leaf.size() - added : 0;
    // A cut before a UTF-8 continuation byte moves back to the start of its character.
    while (kept > 0 && kept < leaf.size() && (static_cast<unsigned char>(leaf[kept]) >> 6) == 2) {
        --kept;
    }
    return name.substr(0, leaf_start) + "." + std::string(leaf.substr(0, kept)) + tag;
}

// Writes `content` to a new file beside `name` and renames it over `name`; on any failure the
// new file is removed and `name` is left as it was. The new file keeps the access of the file it
// replaces (`old`, when there is one); a new file is made as any new file is (the umask).
void replace_whole(nb::handle file, const std::string& name, const std::string& content,
                   const struct stat* old) {
    const std::string temporary = temporary_beside(name);
    // Private until its access is that of the file it replaces.
    OpenFile out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        old != nullptr ? 0600 : 0666),
                 file);
    if (out.fd() < 0) {
        // A folder this process may not add to can still hold a file it may write.
        if (old != nullptr && (errno == EACCES || errno == EPERM)) {
            write_in_place(file, name, content);
            return;
        }
        raise_os_error(file);
    }
    try {
        if (old != nullptr) keep_access(out.fd(), *old);
        out.write_all(content);
        out.close();
        if (::rename(temporary.c_str(), name.c_str()) != 0) raise_os_error(file);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

// Saves a regular file, or makes one, at `file`, the path with its links followed: through a
// symbolic link, the file linked to is saved (its new form written beside it).
void save_regular(nb::handle path, nb::handle file, const std::string& content) {
    const std::string name = path_bytes(file);
    struct stat old{};
    if (::stat(name.c_str(), &old) != 0) {
        if (errno != ENOENT) raise_os_error(path);
        replace_whole(file, name, content, nullptr);
    } else if (!S_ISREG(old.st_mode)) {
        raise_os_error(EEXIST, path);  // it was made since it was looked at: never replaced
    } else if (old.st_nlink > 1) {
        write_in_place(file, name, content);
    } else {
        replace_whole(file, name, content, &old);
    }
}

// Writes `content` into the FIFO or device `name`, as it is. False, with nothing written, when
// it has become a regular file since it was looked at.
bool write_into(nb::handle path, const std::string& name, const std::string& content) {
    // O_NOCTTY: a terminal written to does not become this process's controlling terminal.
    OpenFile out(open_waiting(name, O_WRONLY | O_NOCTTY | O_CLOEXEC, path), path);
    struct stat opened{};
    if (::fstat(out.fd(), &opened) != 0) raise_os_error(path);
    if (S_ISREG(opened.st_mode)) return false;
    out.stream_all(content);
    out.close();
    return true;
}

}  // namespace

void save_file(nb::handle path, const std::string& content) {
    static nb::handle const realpath = keep_attribute("os.path", "realpath");
    // Also refuses what no path can be (an embedded NUL) with os's own error.
    const nb::object file = realpath(path);
    const std::string name = path_bytes(path);
    // An empty path names no file, though its real path is the current folder.
    if (name.empty()) raise_os_error(ENOENT, path);
    struct stat found{};
    if (::stat(name.c_str(), &found) != 0) {
        if (errno != ENOENT) raise_os_error(path);
    } else if (S_ISDIR(found.st_mode)) {
        raise_os_error(EISDIR, path);
    } else if (S_ISSOCK(found.st_mode)) {
        // What open() would say of it, with words that say why.
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(ENXIO, "Is a socket", path).ptr());
        throw nb::python_error();
    } else if (!S_ISREG(found.st_mode) && write_into(path, name, content)) {
        return;
    }
    save_regular(path, file, content);
}

}  // namespace kit
