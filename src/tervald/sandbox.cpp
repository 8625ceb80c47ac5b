/*
 * Cleans and joins paths as text, finds where a target lies inside a root once links are resolved,
 * and reads, writes and lists files there. A Beneath comes from containedIn, or from unchecked
 * when no test is wanted, and goes to readRegular, writeFile or listDir. Those open a descriptor
 * first and judge the file type on that descriptor, so the answer holds for the very file they
 * use. A failing system call comes back as the text of errno, taken before a later call can change
 * it.
 */
#include "tervald/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace bellwick::tervald {
namespace {

rt::Error SysError(int err) { return rt::NewError(std::strerror(err)); }

// Owns one descriptor, with -1 for none, and closes it on destruction. Declaring the moves removes
// the copies, so no two objects close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swaps instead of closing: the old descriptor passes to the source and is closed when that is
  // destroyed. In writeFile's loop, `next` closes the directory just left in this way.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The parts are views into the caller's text, which must outlive them. Empty parts are dropped, so
// "//x//" gives just "x".
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    if (!e.empty()) out.push_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// The lexical parent, as cleaned text: "a" -> ".", "/a" -> "/".
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash stays in the slice so that "/a" leaves "/"; without it the slice would be empty and
  // clean to ".".
  return cleanPath(std::string_view(p).substr(0, slash + 1));
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// openat2 below `dirfd`, never through a link.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a non-zero mode without O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// The place itself: the root by its path, anything below it from the root.
Fd Open(const Beneath& at, int flags, mode_t mode = 0) {
  // openat2 rejects an empty path, so the root needs a plain open, which follows links in `root`
  // as usual.
  if (at.rel.empty()) return Fd(::open(at.root.c_str(), flags | O_CLOEXEC, mode));
  Fd root(::open(at.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return root;
  return Fd(OpenBeneath(root.get(), at.rel, flags, mode));
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : Elements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." that was kept has no name to fold against, so another one joins it. "a/../.." drops
      // "a" at the first ".." and keeps the second, giving "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

// An absolute `name` still lands below `dir`, but ".." is folded across the seam: "/w" with "../x"
// gives "/x". Staying inside is for containedIn to decide.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? "" : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// Walks up from the target until lstat finds something, resolves that part, then puts the missing
// names back and compares with the resolved root.
std::optional<Beneath> containedIn(const std::string& root, const std::string& target) {
  std::optional<std::string> realRoot = RealPath(root);
  if (!realRoot) return std::nullopt;
  // The longest leading part that exists (a link counts, dangling or not).
  std::string part = target;
  std::vector<std::string> cut;
  for (;;) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) break;
    std::string up = Parent(part);
    // "/" and "." are their own parents, so the walk ends here when even they cannot be examined.
    if (up == part) return std::nullopt;
    cut.push_back(part.substr(part.rfind('/') + 1));
    part = std::move(up);
  }
  // A dangling link passed lstat but fails here, so it is refused and not treated as a name yet to
  // be created.
  std::optional<std::string> candidate = RealPath(part);
  if (!candidate) return std::nullopt;
  // The names were cut from the end, so they go back in reverse: "d/new/deeper" with only "d"
  // present cuts "deeper", then "new".
  for (auto it = cut.rbegin(); it != cut.rend(); ++it) {
    if (candidate->back() != '/') *candidate += '/';
    *candidate += *it;
  }
  if (*candidate == *realRoot) return Beneath{*realRoot, ""};
  // The closing slash keeps "/w/rootx" from matching the root "/w/root". The root "/" already ends
  // in one, and "//" would match nothing.
  const std::string prefix = *realRoot == "/" ? "/" : *realRoot + "/";
  if (candidate->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return Beneath{*realRoot, candidate->substr(prefix.size())};
}

bool withinRoot(const std::string& root, const std::string& target) {
  return containedIn(root, target).has_value();
}

Beneath unchecked(const std::string& path) { return Beneath{path, ""}; }

rt::Result<std::string> readRegular(const Beneath& at, size_t limit) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
  // can turn it away.
  Fd fd = Open(at, O_RDONLY | O_NONBLOCK);
  if (fd.get() < 0) return SysError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(errno);
  if (S_ISDIR(st.st_mode)) return SysError(EISDIR);
  if (!S_ISREG(st.st_mode)) return rt::NewError("not a regular file");
  std::string out;
  // One byte more than the reported size leaves room for the read that finds the end, without
  // growing. A reported size of 0 may still have content, as under /proc, so that starts at 4096.
  out.resize(std::min<size_t>(limit, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096));
  size_t have = 0;
  while (have < limit) {
    // Reached only while have < limit, so the buffer grows by at least one byte and read is never
    // asked for zero, which would look like the end.
    if (have == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

rt::Error writeFile(const Beneath& at, std::string_view content) {
  // Opened without truncating and without waiting (a FIFO without a reader
  // would block the open for ever); truncated only once it is known to be a
  // regular file.
  Fd fd;
  if (at.rel.empty()) {
    fd = Fd(::open(at.root.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  } else {
    // Each missing parent is made, then entered without following a link.
    Fd dir(::open(at.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return SysError(errno);
    std::vector<std::string_view> parts = Elements(at.rel);
    // Stops before the last part, which is the file itself. Directories made here stay even if a
    // later step fails.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string name(parts[i]);
      // EEXIST may also mean a file or a link of that name; the open that follows accepts only a
      // real directory.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return SysError(errno);
      Fd next(OpenBeneath(dir.get(), name, O_PATH | O_DIRECTORY));
      if (next.get() < 0) return SysError(errno);
      dir = std::move(next);
    }
    fd = Fd(
        OpenBeneath(dir.get(), std::string(parts.back()), O_WRONLY | O_CREAT | O_NONBLOCK, 0644));
  }
  // ENXIO: a FIFO without a reader, or a socket.
  if (fd.get() < 0) return errno == ENXIO ? rt::NewError("not a regular file") : SysError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(errno);
  if (!S_ISREG(st.st_mode)) return rt::NewError("not a regular file");
  // From here the old content is gone: a write that fails later leaves the file empty or partly
  // written.
  if (::ftruncate(fd.get(), 0) != 0) return SysError(errno);
  // Writes to a regular file never wait for a reader: back to blocking so
  // that a full disk reports itself rather than EAGAIN.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return SysError(errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError(errno);
    // A write may take only part of the content; the loop goes on with the rest.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Result<std::vector<DirEntry>> listDir(const Beneath& at) {
  Fd fd = Open(at, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd.get() < 0) return SysError(errno);
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `fd` open for fstatat and for its own destructor.
  int dfd = ::dup(fd.get());
  if (dfd < 0) return SysError(errno);
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int err = errno;
    ::close(dfd);
    return SysError(err);
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before the loop and again after fstatat may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type. The entry is then examined without following a
    // link, and counts as no directory if that fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError(err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace bellwick::tervald
