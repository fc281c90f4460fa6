/*
 * Turns the store's rings into one string of bytes and back, and moves that string to and from the
 * data directory. Encode and Decode mirror each other field by field, so a change of order or
 * width in one needs the same change in the other. Load passes what it read to Decode, whose
 * refusals unusable() recognises; errors of the system stay outside it. SetAside can then rename a
 * refused file before a Save replaces it. Save and Settle share tempForm, so that one finds what
 * the other left behind.
 */
#include "host/usage/historyfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/usage/bytes.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/named.h"
#include "internal/fsutil/ops.h"

namespace usage {

const base::Error ErrDamaged = base::Error::New("the history file is damaged");
const base::Error ErrDifferentShape =
    base::Error::New("the history file was written for a different set of series or tiers");

namespace {

constexpr size_t kChecksumSize = 4;
// Step 8, points 4, the flag for maxima 1 and rows 4 bytes: 17 for each tier.
constexpr size_t kTierHeaderSize = 17;
constexpr size_t kHeaderSize = 35;  // magic, version, four counts
constexpr size_t kMinFile = 31;     // magic, version, checksum

uint32_t crc(std::string_view b) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed a large buffer in pieces.
  while (!b.empty()) {
    // A piece of 2^30 bytes fits uInt, and passing c back in gives the same sum as one pass over
    // the whole buffer.
    const size_t n = std::min<size_t>(b.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(n));
    b.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

// Writes little-endian fields into storage sized beforehand.
struct writer {
  // Nothing here checks for the end of the storage: the size Encode works out must match the
  // fields it puts, byte for byte.
  char* p;
  void put(uint64_t v, int size) {
    for (int i = 0; i < size; ++i) *p++ = static_cast<char>(v >> (8 * i));
  }
  // Floating-point values travel as their bit patterns, so the missing-value marker and NaNs come
  // back unchanged.
  void f64(double v) { put(le::sameBits<uint64_t>(v), 8); }
  void f32(float v) { put(le::sameBits<uint32_t>(v), 4); }
  void bytes(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// The decoder's cursor: reading past the end, or a negative time, marks it
// short and yields zero.
struct reader {
  std::string_view rest;
  bool isShort = false;

  std::string_view take(size_t n) {
    if (rest.size() < n) {
      isShort = true;
      // Dropping the rest makes later reads of one byte or more fail too, so Decode can read many
      // fields in a row and look at isShort afterwards.
      rest = {};
      return {};
    }
    std::string_view b = rest.substr(0, n);
    rest.remove_prefix(n);
    return b;
  }
  uint64_t num(int size) {
    std::string_view b = take(size);
    uint64_t v = 0;
    // Goes from the last byte to the first, since the lowest comes first in the file: bytes 02 01
    // give 0x01, then 0x0102. After a short take there are no bytes and the result is 0.
    for (int i = static_cast<int>(b.size()) - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(num(1)); }
  uint16_t u16() { return static_cast<uint16_t>(num(2)); }
  uint32_t u32() { return static_cast<uint32_t>(num(4)); }
  int64_t i64() { return static_cast<int64_t>(num(8)); }
  int64_t time() {
    const int64_t t = i64();
    if (t < 0) {
      isShort = true;
      return 0;
    }
    return t;
  }
  double f64() { return le::sameBits<double>(num(8)); }
  float f32() { return le::sameBits<float>(static_cast<uint32_t>(num(4))); }
};

// Keeps ErrDamaged as the cause beneath the detail, which is what lets unusable() recognise the
// error.
base::Error damaged(std::string_view what) { return base::Fail("{}: {}", base::Cause(ErrDamaged), what); }

}  // namespace

namespace {

// The temporary of a save: ".usage-history.new-" + its maker + "-" + a
// token, so that the next start can tell a crash's leftover from the save
// of another process that shares the directory.
fsutil::HiddenForm tempForm() { return fsutil::HiddenForm::Marked(".new-"); }

}  // namespace

size_t MaxFileSize() {
  // The parts present in an empty store too: the header of 35 bytes, the instance count of 4 and
  // the checksum of 4.
  size_t size = 43;
  size_t points = 0;
  for (const auto& t : Tiers()) {
    // A point costs 8 bytes of time and 18 host values of 8 bytes, 152 in all; a tier with maxima
    // stores the 18 values twice, giving 296. These numbers must follow kHostSeries if it changes.
    size += kTierHeaderSize + static_cast<size_t>(t.Points) * (t.KeepsMax ? 296 : 152);
    points += t.Points;
  }
  const size_t perTrack = kMaxTracked + 1;
  size += points * perTrack * (kInterfaceSeries + kDeviceSeries) * 4;
  // An instance has its kind and name length (2), its name and its last-seen time (8). The totals
  // are counted with a full-length name although theirs is empty, so the bound lies slightly above
  // the largest real file.
  size += kMaxFileInstances * (2 + kMaxTrackedName + 8);
  return size;
}

// Appends the file's bytes to buf in two passes over the store: the first adds up the exact size,
// the second fills it in. Both passes must agree on which tiers have maxima and on each instance's
// width.
void Store::Encode(std::string& buf) const {
  size_t size = kHeaderSize + kTiers * kTierHeaderSize + 4 + kChecksumSize;
  for (const tier& t : tiers_)
    size += static_cast<size_t>(t.n) * (8 + kHostSeries * 8 * (t.hmax.empty() ? 1 : 2));
  for (const instance* in : order_) {
    size += 10 + in->name.size();
    for (const tier& t : tiers_) size += static_cast<size_t>(t.n) * widthOf(in->kind) * 4;
  }
  const size_t start = buf.size();
  buf.resize(start + size);
  // The pointer is taken after the resize, which may have moved the buffer; buf must not grow
  // again until the checksum is in.
  writer w{buf.data() + start};
  w.bytes(kMagic);
  w.put(kFormatVersion, 4);
  w.put(kHostSeries, 2);
  w.put(kInterfaceSeries, 2);
  w.put(kDeviceSeries, 2);
  w.put(kTiers, 2);
  for (const tier& t : tiers_) {
    w.put(static_cast<uint64_t>(t.step), 8);
    w.put(static_cast<uint32_t>(t.points), 4);
    w.put(t.hmax.empty() ? 0 : 1, 1);
    w.put(static_cast<uint32_t>(t.n), 4);
  }
  for (const tier& t : tiers_) {
    // The rows are written in the order slot(i) gives, not in that of the ring's storage, so
    // Decode can put them back from index 0. Times must rise along i, or Decode refuses the file.
    for (int i = 0; i < t.n; ++i) w.put(static_cast<uint64_t>(t.time(i)), 8);
    for (int i = 0; i < t.n; ++i) {
      const double* row = &t.host[static_cast<size_t>(t.slot(i)) * kHostSeries];
      for (int k = 0; k < kHostSeries; ++k) w.f64(row[k]);
    }
    if (t.hmax.empty()) continue;
    for (int i = 0; i < t.n; ++i) {
      const double* row = &t.hmax[static_cast<size_t>(t.slot(i)) * kHostSeries];
      for (int k = 0; k < kHostSeries; ++k) w.f64(row[k]);
    }
  }
  w.put(order_.size(), 4);
  for (const instance* in : order_) {
    w.put(in->kind, 1);
    // The length has one byte, and Decode refuses names longer than kMaxTrackedName.
    w.put(in->name.size(), 1);
    w.bytes(in->name);
    w.put(static_cast<uint64_t>(in->lastSeen), 8);
    const int width = widthOf(in->kind);
    for (int ti = 0; ti < kTiers; ++ti) {
      const tier& t = tiers_[ti];
      for (int i = 0; i < t.n; ++i) {
        const float* row = &in->vals[ti][static_cast<size_t>(t.slot(i)) * width];
        for (int k = 0; k < width; ++k) w.f32(row[k]);
      }
    }
  }
  w.put(crc(std::string_view(buf).substr(start, size - kChecksumSize)), 4);
}

// Checks the checksum before it reads any field, then fills a fresh store. A refusal midway drops
// that store, so the caller gets a complete one or an error.
base::Result<std::unique_ptr<Store>> Decode(std::string_view data) {
  // The length test also keeps the subtraction below from wrapping around for very short input.
  if (data.size() < kMinFile || data.substr(0, kMagic.size()) != kMagic) {
    return damaged("it does not begin as a history file does");
  }
  const size_t body = data.size() - kChecksumSize;
  if (crc(data.substr(0, body)) != le::u32(data, body))
    return damaged("its checksum does not match its contents");
  reader r{data.substr(kMagic.size(), body - kMagic.size())};
  auto s = NewStore();

  // The version is judged before the counts, because another format may lay out everything after
  // it differently.
  const uint32_t version = r.u32();
  if (version != kFormatVersion) {
    return base::Fail("{}: format {}, and this agent reads format {}", base::Cause(ErrDifferentShape),
                      version, kFormatVersion);
  }
  const uint16_t host = r.u16(), ifw = r.u16(), devw = r.u16(), tiers = r.u16();
  if (host != kHostSeries || ifw != kInterfaceSeries || devw != kDeviceSeries || tiers != kTiers) {
    return ErrDifferentShape;
  }
  for (Store::tier& t : s->tiers_) {
    const int64_t step = r.i64();
    const uint32_t points = r.u32();
    const uint8_t keeps = r.u8();
    const uint32_t rows = r.u32();
    // The file must match the tiers this program builds in NewStore; rows are not converted
    // between steps or sizes. A flag other than 1 counts as a tier without maxima.
    if (step != t.step || points != static_cast<uint32_t>(t.points) || (keeps == 1) != t.spec.KeepsMax) {
      return ErrDifferentShape;
    }
    // The row count becomes the limit of the loops that write into the tier's arrays, so it has to
    // be checked before them. A count equal to points is a full ring and is accepted.
    if (rows > points) return damaged("a ring holds more rows than it has room for");
    t.head = 0;
    t.n = static_cast<int>(rows);
  }
  for (Store::tier& t : s->tiers_) {
    for (int i = 0; i < t.n; ++i) {
      t.ts[i] = r.time();
      if (i > 0 && t.ts[i] <= t.ts[i - 1]) return damaged("its rows are not in order of time");
    }
    for (size_t i = 0; i < static_cast<size_t>(t.n) * kHostSeries; ++i) t.host[i] = r.f64();
    if (t.spec.KeepsMax) {
      for (size_t i = 0; i < static_cast<size_t>(t.n) * kHostSeries; ++i) t.hmax[i] = r.f64();
    }
  }
  const uint32_t count = r.u32();
  if (count > kMaxFileInstances) {
    return damaged("it tracks more interfaces and devices than are ever tracked");
  }
  std::array<int, 3> named{};
  // Stops at the first short read, so a large count in a cut file does not go on creating
  // instances.
  for (uint32_t k = 0; k < count && !r.isShort; ++k) {
    const uint8_t kind = r.u8();
    const uint8_t len = r.u8();
    const std::string_view name = r.take(len);
    const int64_t lastSeen = r.time();
    // The kind must be checked before it serves as an index into named below. The lookup refuses a
    // second instance of the same kind and name, while an interface and a device may share a name.
    if ((kind != kindInterface && kind != kindDevice) || len > kMaxTrackedName ||
        s->find(kind, name) != nullptr) {
      return damaged("it names an interface or device wrongly");
    }
    // The total has an empty name and is not counted. With a limit of 32, the 32nd named instance
    // finds 31 here and passes; the 33rd finds 32 and is refused.
    if (!name.empty() && named[kind]++ >= kMaxTracked) {
      return damaged("it tracks more interfaces or devices than are ever tracked");
    }
    Store::instance* in = s->newInstance(kind, name);
    in->lastSeen = lastSeen;
    const int width = widthOf(kind);
    for (int ti = 0; ti < kTiers; ++ti) {
      const size_t n = static_cast<size_t>(s->tiers_[ti].n) * width;
      for (size_t i = 0; i < n; ++i) in->vals[ti][i] = r.f32();
    }
  }
  // Catches both directions: fields that ran past the end, or had a negative time, and bytes left
  // over after the last instance.
  if (r.isShort || !r.rest.empty()) return damaged("it is not as long as its header says");
  return s;
}

base::Result<std::unique_ptr<Store>> Load(const std::string& dir) {
  fsutil::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::Error::FromErrno(errno, "open " + dir);
  const std::string path = fsutil::Join(dir, kHistoryFile);
  // The history is a plain file inside the directory: a symbolic link in
  // its place is not followed out of it, and a named pipe does not hold
  // the start: it is opened without waiting and, like any file that is not
  // regular, left as it is and not read.
  fsutil::Fd f(
      ::openat(d.get(), std::string(kHistoryFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f) return base::Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return base::Error::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) {
    return base::Fail("read {}: it is {}, not a regular file", path, fsutil::TypeWords(st.st_mode));
  }
  const size_t max = MaxFileSize();
  // One byte of room beyond the bound tells a file of exactly the largest size from a longer one,
  // without reading the rest of it.
  std::string data(max + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(f.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // An interrupted read is repeated, and a partial one continues at got, until the end of the
      // file or a full buffer.
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max)
    return base::Fail("{}: it is larger than a full history ({} bytes)", base::Cause(ErrDamaged), max);
  data.resize(got);
  return Decode(data);
}

base::Error Save(const std::string& dir, std::string_view data, SyncDirFn syncDir, base::Made& made) {
  if (auto err = fsutil::MkdirAll(dir, 0700)) return err;
  fsutil::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::Error::FromErrno(errno, "open " + dir);
  fsutil::AtomicOptions opts;
  opts.temp = tempForm();
  opts.rename_names = fsutil::RenameNames::kTempName;
  opts.dir_sync = fsutil::DirSync::kNone;  // flushed below, through syncDir
  const std::string target(kHistoryFile);
  if (auto err = fsutil::WriteFileAtomicAt(d.get(), target, fsutil::Join(dir, target), data, 0600, opts)) {
    return err;
  }
  // The new file is in place from here on, so the change is recorded before the flush, and a
  // failed flush becomes a warning rather than an error.
  made.Change("saved " + fsutil::Join(dir, target));
  if (auto err = syncDir(d.get(), dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  return {};
}

base::Error Save(const std::string& dir, std::string_view data, base::Made& made) {
  return Save(dir, data, fsutil::FlushDirAt, made);
}

base::Error Settle(const std::string& dir) {
  fsutil::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno == ENOENT ? base::Error() : base::Error::FromErrno(errno, "open " + dir);
  const std::string target(kHistoryFile);
  // This error is kept, not returned at once, so that the earlier temporary name is still dealt
  // with; where both steps fail, the first error is the one returned.
  base::Error err =
      fsutil::SettleAt(d.get(), dir, {{tempForm(), [&](std::string_view t) { return t == target; }}});
  // Before temporaries carried their maker, every save wrote one fixed
  // name; whatever stands under it is a leftover of such a save. A
  // directory there is none and is left for the operator.
  const std::string earlier(kEarlierHistoryTemp);
  const std::string path = fsutil::Join(dir, earlier);
  struct stat st {};
  if (::fstatat(d.get(), earlier.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return err;
    return err ? err : base::Error::FromErrno(errno, "lstat " + path);
  }
  if (S_ISDIR(st.st_mode)) return err ? err : base::Fail("{} is a directory; it is not removed", path);
  if (auto gone = fsutil::UnlinkAt(d.get(), earlier, 0, path, "remove " + path);
      gone && gone.Errno() != ENOENT) {
    return err ? err : gone;
  }
  // Makes the removal itself last through a crash; it is reached also when the file had vanished
  // between the lstat and the unlink.
  if (auto flushed = fsutil::FlushDirAt(d.get(), dir)) return err ? err : flushed;
  return err;
}

base::Result<std::string> SetAside(const std::string& dir, base::Time now, SyncDirFn syncDir,
                                   base::Made& made) {
  fsutil::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::Error::FromErrno(errno, "open " + dir);
  const time_t sec = static_cast<time_t>(now.sec);
  struct tm tm {};
  ::gmtime_r(&sec, &tm);
  // The time is in UTC and to the second, as in usage-history.unusable-20261210T133005Z. gmtime_r
  // counts years from 1900 and months from 0, hence the two additions.
  const std::string name =
      fmt::format("usage-history.unusable-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string newPath = fsutil::Join(dir, name);
  struct stat st {};
  // A rename would silently replace a file set aside earlier, so a name already taken is refused.
  // This happens when two files are set aside within the same second.
  if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Error::Wrap(fmt::format("rename {}: file already exists", newPath),
                             {base::Error::FromErrno(EEXIST)});
  }
  // Still the errno of the fstatat above; a call placed between them could overwrite it. ENOENT is
  // the wanted outcome, a free name.
  if (errno != ENOENT) return base::Error::FromErrno(errno, "lstat " + newPath);
  if (auto err = fsutil::RenameAt(d.get(), std::string(kHistoryFile), d.get(), name, newPath,
                                  fmt::format("rename {} {}", fsutil::Join(dir, kHistoryFile), newPath))) {
    return err;
  }
  made.Change("set aside " + fsutil::Join(dir, kHistoryFile) + " as " + newPath);
  if (auto err = syncDir(d.get(), dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  return name;
}

base::Result<std::string> SetAside(const std::string& dir, base::Time now, base::Made& made) {
  return SetAside(dir, now, fsutil::FlushDirAt, made);
}

// False for a failed open or read and for a file that is not regular: those say nothing about the
// contents, so they are no ground for calling the history unusable.
bool unusable(const base::Error& err) { return err.Is(ErrDamaged) || err.Is(ErrDifferentShape); }

bool missing(const base::Error& err) { return err.Errno() == ENOENT; }

}  // namespace usage
