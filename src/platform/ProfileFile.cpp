#include "platform/ProfileFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/ErrorReport.h"
#include "platform/Errors.h"

namespace tarvello {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

QByteArray trimmed(const QByteArray& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isBlank(text[begin]))
    ++begin;
  while (end > begin && isBlank(text[end - 1]))
    --end;
  return text.mid(begin, end - begin);
}

// The section a line opens, if it is a section header.
std::optional<QByteArray> sectionOf(const QByteArray& line) {
  const QByteArray text = trimmed(line);
  if (!text.startsWith('[')) return std::nullopt;
  const qsizetype close = text.lastIndexOf(']');
  return trimmed(text.mid(1, close < 0 ? -1 : close - 1));
}

// The key and value of a line that holds "key=value".
std::optional<std::pair<QByteArray, QByteArray>> entryOf(const QByteArray& line) {
  const qsizetype equals = line.indexOf('=');
  if (equals < 0) return std::nullopt;
  return std::make_pair(trimmed(line.left(equals)), trimmed(line.mid(equals + 1)));
}

// Names and values live on one line: line breaks and NULs would open lines of their own.
QByteArray oneLine(const QString& text) {
  QByteArray bytes = text.toUtf8();
  bytes.replace('\r', QByteArray()).replace('\n', QByteArray()).replace('\0', QByteArray());
  return bytes;
}

// A section or key name as it is matched. Stored names are read without the blanks around
// them, so a name asked for is matched the same way: "Preset_Live " finds "[Preset_Live ]".
QString matchName(const QString& name) {
  return QString::fromUtf8(trimmed(oneLine(name))).toCaseFolded();
}

bool sameName(const QByteArray& stored, const QString& name) {
  return QString::fromUtf8(stored).toCaseFolded() == matchName(name);
}

QString systemError(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// The whole content of a file; a file that does not exist is empty. Anything else that keeps
// it from being read (permissions, a folder in its place, an I/O error) is a failure.
struct FileContent {
  QByteArray bytes;
  std::optional<QString> failure;
};

FileContent readWholeFile(const QString& fileName) {
  const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileContent{} : FileContent{{}, systemError(errno)};
  FileContent content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.bytes.append(buffer, got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      content = {{}, systemError(errno)};
      break;
    }
  }
  ::close(fd);
  return content;
}

// Settings files that exist but could not be read in this run, with the reason. Such a file
// is never written again during the run: it may hold every preset and delay the user has.
class UnreadableFiles {
 public:
  // Records the failure; the first one of a file is reported.
  void add(const QString& fileName, const QString& reason) {
    {
      std::lock_guard lock(mutex_);
      if (reasons_.contains(fileName)) return;
      reasons_.insert(fileName, reason);
    }
    reportError(SettingsReadError(
        QStringLiteral("Cannot read the settings file \"%1\": %2. Tarvello runs with the default "
                       "settings and leaves the file as it is.")
            .arg(fileName, reason)
            .toStdString()));
  }

  std::optional<QString> reason(const QString& fileName) const {
    std::lock_guard lock(mutex_);
    const auto found = reasons_.constFind(fileName);
    return found == reasons_.cend() ? std::nullopt : std::optional<QString>(*found);
  }

 private:
  mutable std::mutex mutex_;
  QHash<QString, QString> reasons_;
};

UnreadableFiles& unreadableFiles() {
  static UnreadableFiles files;
  return files;
}

// A file that exists and that the user may not write is left alone: the rename that replaces
// it would need only the folder's permission.
std::optional<QString> writeRefused(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  if (::faccessat(AT_FDCWD, path.constData(), F_OK, AT_EACCESS) != 0) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0) return std::nullopt;
  return systemError(errno);
}

std::optional<std::uint32_t> parseDigits(const QString& digits, int base) {
  if (digits.isEmpty()) return std::nullopt;
  std::uint64_t value = 0;
  for (QChar c : digits) {
    const int digit = c.isDigit()                          ? c.digitValue()
                      : base == 16 && c >= 'a' && c <= 'f' ? c.unicode() - 'a' + 10
                      : base == 16 && c >= 'A' && c <= 'F' ? c.unicode() - 'A' + 10
                                                           : -1;
    if (digit < 0 || digit >= base || c.unicode() > 0x7f) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The file a write replaces: the settings file, or the file at the end of the links it is
// (dotfiles setups link it from elsewhere). Renaming over a link would put a file in the
// link's place and leave the real one behind. A link that points nowhere gives the path its
// target will have.
struct WriteTarget {
  QString fileName;
  std::optional<QString> failure;
};

WriteTarget writeTarget(const QString& fileName) {
  constexpr int kMaxLinks = 40;  // as the kernel follows them
  QString path = fileName;
  for (int links = 0; links < kMaxLinks; ++links) {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(encoded.constData(), &status) != 0 || !S_ISLNK(status.st_mode)) return {path, {}};
    char target[PATH_MAX];
    const ssize_t size = ::readlink(encoded.constData(), target, sizeof target);
    if (size < 0) return {fileName, systemError(errno)};
    const QString next = QFile::decodeName(QByteArray(target, size));
    // A relative target is taken from the link's folder, as the kernel takes it.
    path = next.startsWith('/') ? next : QFileInfo(path).path() + '/' + next;
  }
  return {fileName, systemError(ELOOP)};
}

// Writes content to a temporary file beside path and renames it over path, so that a crash
// or a full disk never leaves a half-written file. Every write is checked: a short write to
// a full disk is an error, not a shorter file. Returns the reason of a failure, or nothing.
std::optional<QString> replaceFile(const QString& fileName, const QByteArray& content) {
  const QByteArray path = QFile::encodeName(fileName);
  QByteArray temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return systemError(errno);

  int error = 0;
  struct stat existing {};
  const mode_t mode = ::stat(path.constData(), &existing) == 0 ? existing.st_mode & 07777 : 0644;
  if (::fchmod(fd, mode) != 0) error = errno;
  for (qsizetype done = 0; error == 0 && done < content.size();) {
    const ssize_t written =
        ::write(fd, content.constData() + done, static_cast<size_t>(content.size() - done));
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) done += written;
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.constData(), path.constData()) != 0) error = errno;
  if (error == 0) return std::nullopt;
  ::unlink(temporary.constData());
  return systemError(error);
}

}  // namespace

std::optional<int> parseProfileInteger(const QString& text) {
  qsizetype at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
    ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  const QString rest = text.mid(at).trimmed();
  if ((rest.startsWith("0x") || rest.startsWith("0X")) && rest.size() > 2) {
    const auto value = parseDigits(rest.mid(2), 16);
    if (!value) return std::nullopt;
    const auto bits = static_cast<std::int32_t>(*value);
    return negative ? static_cast<int>(0u - static_cast<std::uint32_t>(bits)) : bits;
  }
  if (rest.startsWith('$') || rest.startsWith('x') || rest.startsWith('X')) {
    const auto value = parseDigits(rest.mid(1), 16);
    if (!value) return std::nullopt;
    const auto bits = static_cast<std::int32_t>(*value);
    return negative ? static_cast<int>(0u - static_cast<std::uint32_t>(bits)) : bits;
  }
  const auto value = parseDigits(rest, 10);
  if (!value) return std::nullopt;
  const std::int64_t signedValue = negative ? -std::int64_t{*value} : std::int64_t{*value};
  if (signedValue < std::numeric_limits<int>::min() ||
      signedValue > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(signedValue);
}

ProfileFile::ProfileFile(QString fileName) : fileName_(std::move(fileName)), lines_(readLines()) {}

std::vector<ProfileFile::Line> ProfileFile::readLines() const {
  if (unreadableFiles().reason(fileName_)) return {};
  const FileContent content = readWholeFile(fileName_);
  if (content.failure) {
    unreadableFiles().add(fileName_, *content.failure);
    return {};
  }
  return parse(content.bytes);
}

std::vector<ProfileFile::Line> ProfileFile::parse(const QByteArray& content) {
  std::vector<Line> lines;
  qsizetype start = 0;
  while (start < content.size()) {
    const qsizetype newline = content.indexOf('\n', start);
    if (newline < 0) {
      lines.push_back({content.mid(start), {}});
      break;
    }
    const bool crlf = newline > start && content[newline - 1] == '\r';
    const qsizetype textEnd = crlf ? newline - 1 : newline;
    lines.push_back({content.mid(start, textEnd - start), crlf ? "\r\n" : "\n"});
    start = newline + 1;
  }
  return lines;
}

ProfileFile::Index ProfileFile::indexOf(const std::vector<Line>& lines) {
  Index index;
  QHash<QString, QString>* section = nullptr;
  for (const Line& line : lines) {
    if (const auto name = sectionOf(line.text)) {
      const QString folded = QString::fromUtf8(*name).toCaseFolded();
      section = index.contains(folded) ? nullptr : &index[folded];
      continue;
    }
    if (section == nullptr) continue;
    if (const auto entry = entryOf(line.text)) {
      const QString key = QString::fromUtf8(entry->first).toCaseFolded();
      if (!section->contains(key)) section->insert(key, QString::fromUtf8(entry->second));
    }
  }
  return index;
}

QString ProfileFile::readString(const QString& section, const QString& key,
                                const QString& def) const {
  if (!index_) index_ = indexOf(lines_);
  const auto foundSection = index_->constFind(matchName(section));
  if (foundSection == index_->cend()) return def;
  const auto foundKey = foundSection->constFind(matchName(key));
  return foundKey == foundSection->cend() ? def : *foundKey;
}

int ProfileFile::readInteger(const QString& section, const QString& key, int def) const {
  const QString text = readString(section, key, QString());
  return parseProfileInteger(text).value_or(def);
}

void ProfileFile::writeString(const QString& section, const QString& key, const QString& value) {
  writes_.push_back({section, key, value});
  apply(lines_, writes_.back());
  index_.reset();
}

void ProfileFile::writeInteger(const QString& section, const QString& key, int value) {
  writeString(section, key, QString::number(value));
}

void ProfileFile::apply(std::vector<Line>& lines, const Write& write) {
  const QByteArray section = oneLine(write.section);
  const QByteArray key = oneLine(write.key);
  const QByteArray value = oneLine(write.value);
  QByteArray end = "\n";
  for (const Line& line : lines) {
    if (!line.end.isEmpty()) {
      end = line.end;
      break;
    }
  }

  std::optional<size_t> header;
  size_t insertAt = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = sectionOf(lines[i].text)) {
      if (header) break;
      if (sameName(*name, write.section)) {
        header = i;
        insertAt = i + 1;
      }
      continue;
    }
    if (!header) continue;
    if (const auto entry = entryOf(lines[i].text); entry && sameName(entry->first, write.key)) {
      const qsizetype equals = lines[i].text.indexOf('=');
      lines[i].text = lines[i].text.left(equals + 1) + value;
      return;
    }
    if (!trimmed(lines[i].text).isEmpty()) insertAt = i + 1;
  }

  // A last line that ends in a lone "\r" keeps it: a "\n" after it alone would make the two
  // one line end, and the line's value would lose its last character.
  if (!lines.empty() && lines.back().end.isEmpty())
    lines.back().end = lines.back().text.endsWith('\r') ? QByteArray("\r\n") : end;
  if (header) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), {key + "=" + value, end});
    return;
  }
  lines.push_back({"[" + section + "]", end});
  lines.push_back({key + "=" + value, end});
}

void ProfileFile::commit() {
  if (writes_.empty()) return;
  // Apply to the file as it stands now: another access may have written since this one read.
  std::vector<Line> lines = readLines();
  for (const Write& write : writes_)
    apply(lines, write);

  QByteArray content;
  for (const Line& line : lines)
    content += line.text + line.end;

  std::optional<QString> failure;
  const WriteTarget target = writeTarget(fileName_);
  const QString folder = QFileInfo(target.fileName).absolutePath();
  if (const auto unreadable = unreadableFiles().reason(fileName_)) {
    failure = QStringLiteral("it could not be read (%1), so it is left as it is").arg(*unreadable);
  } else if (target.failure) {
    failure = target.failure;
  } else if (const auto refused = writeRefused(target.fileName)) {
    failure = refused;
  } else if (!QDir().mkpath(folder)) {
    failure = QStringLiteral("cannot create %1").arg(folder);
  } else {
    failure = replaceFile(target.fileName, content);
  }
  if (failure) {
    throw SettingsWriteError(QStringLiteral("Cannot write the settings file \"%1\": %2")
                                 .arg(fileName_, *failure)
                                 .toStdString());
  }
  lines_ = std::move(lines);
  index_.reset();
  writes_.clear();
}

}  // namespace tarvello
