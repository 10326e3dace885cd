// The settings file as the user's disk may hold it: any bytes. Each input is a settings file,
// optionally followed by a write: "\0section\0key\0value" at its end. The file must read without
// a crash; then the write, committed and read back by a new access, must give exactly the value
// written, leave every other key's value as it was, and keep every line it does not touch byte
// for byte.

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/ProfileFile.h"

namespace {

using tarvello::ProfileFile;

void fail(const char* what, const QString& detail = {}) {
  std::fprintf(stderr, "settings_fuzz: %s %s\n", what, detail.toUtf8().constData());
  std::abort();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

QByteArray trimmed(QByteArray text) {
  while (!text.isEmpty() && isBlank(text.front()))
    text.remove(0, 1);
  while (!text.isEmpty() && isBlank(text.back()))
    text.chop(1);
  return text;
}

// Names and values live on one line: line breaks and NULs are dropped when written.
QByteArray oneLine(QByteArray text) {
  return text.replace('\r', QByteArray()).replace('\n', QByteArray()).replace('\0', QByteArray());
}

// One folder for the whole run: a folder per input would cost more than reading the file.
const QString& settingsFile() {
  static const QString fileName = [] {
    const char* tmp = std::getenv("TMPDIR");
    QByteArray folder =
        QByteArray(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/settings_fuzz.XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) fail("cannot make a folder in", folder);
    static const QByteArray made = folder;
    std::atexit([] { QDir(QString::fromLocal8Bit(made)).removeRecursively(); });
    return QString::fromLocal8Bit(folder) + "/Tarvello.ini";
  }();
  return fileName;
}

void writeFile(const QString& fileName, const QByteArray& content) {
  const int fd = ::open(fileName.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 ||
      ::write(fd, content.constData(), static_cast<size_t>(content.size())) != content.size()) {
    fail("cannot write", fileName);
  }
  ::close(fd);
}

QByteArray readFile(const QString& fileName) {
  QByteArray content;
  const int fd = ::open(fileName.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) fail("cannot read", fileName);
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    content.append(buffer, got);
  ::close(fd);
  return content;
}

// A line as the file holds it, with its end ("\n", "\r\n", or none for a last line without).
struct Line {
  QByteArray text, end;
};

std::vector<Line> splitLines(const QByteArray& content) {
  std::vector<Line> lines;
  for (qsizetype start = 0; start < content.size();) {
    qsizetype newline = content.indexOf('\n', start);
    if (newline < 0) {
      lines.push_back({content.mid(start), {}});
      break;
    }
    const bool crlf = newline > start && content[newline - 1] == '\r';
    lines.push_back({content.mid(start, newline - start - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n"});
    start = newline + 1;
  }
  return lines;
}

// A section and key the file names, as a reader would ask for them.
struct Name {
  QString section, key;
};

std::vector<Name> namesIn(const std::vector<Line>& lines) {
  constexpr std::size_t kMaxNames = 64;
  std::vector<Name> names;
  QString section;
  bool inSection = false;
  for (const Line& line : lines) {
    const QByteArray text = trimmed(line.text);
    if (text.startsWith('[')) {
      const qsizetype close = text.lastIndexOf(']');
      section = QString::fromUtf8(trimmed(text.mid(1, close < 0 ? -1 : close - 1)));
      inSection = true;
    } else if (const qsizetype equals = line.text.indexOf('='); inSection && equals >= 0) {
      names.push_back({section, QString::fromUtf8(trimmed(line.text.left(equals)))});
      if (names.size() == kMaxNames) break;
    }
  }
  return names;
}

// Names match without regard to case and without the blanks around them.
// A name asked for loses what a line cannot hold, as a name written does.
QString matched(const QString& name) {
  return QString::fromUtf8(trimmed(oneLine(name.toUtf8()))).toCaseFolded();
}

bool sameName(const Name& a, const Name& b) {
  return matched(a.section) == matched(b.section) && matched(a.key) == matched(b.key);
}

// What a user can type and the format can hold: no line breaks or NULs; a key ends at its
// first "=", and a line that starts with "[" opens a section; blanks around a value are not
// kept. Writing them is neither refused nor escaped.

QString holdable(const QByteArray& text) {
  return QString::fromUtf8(oneLine(text));
}

QString holdableKey(const QByteArray& text) {
  QByteArray key = trimmed(oneLine(text).replace('=', QByteArray()));
  while (key.startsWith('['))
    key = trimmed(key.mid(1));
  return QString::fromUtf8(key);
}

QString holdableValue(const QByteArray& value) {
  return QString::fromUtf8(trimmed(oneLine(value)));
}

// Lines a write leaves alone are kept byte for byte: the new file is the old one with one
// line's value replaced, or with lines inserted in one place (a key, or a section and its key),
// or as it was when the value was there already.
// The old last line may gain a line end.
void checkLinesKept(const std::vector<Line>& before, const std::vector<Line>& after) {
  auto same = [&](std::size_t old, const Line& now) {
    const Line& line = before[old];
    if (line.text == now.text && line.end == now.end) return true;
    // The bytes stay: a last "\r" and the end added read as a line ending in "\r\n".
    const QByteArray bytes = now.text + now.end;
    return line.end.isEmpty() && old + 1 == before.size() &&
           (bytes == line.text + "\n" || bytes == line.text + "\r\n");
  };
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && same(head, after[head]))
    ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         same(before.size() - 1 - tail, after[after.size() - 1 - tail])) {
    ++tail;
  }
  const std::size_t removed = before.size() - head - tail;
  const std::size_t added = after.size() - head - tail;
  const bool replaced = removed == 1 && added == 1;
  const bool inserted = removed == 0 && added <= 2;  // none: the value was there already
  if (!replaced && !inserted) {
    fail("the write changed lines it does not touch",
         QStringLiteral("(%1 lines changed into %2)").arg(removed).arg(added));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // The write, from the three last NULs; without them, the last key the file names gets a
  // new value, which updates a line in place.
  QByteArray content = input;
  std::optional<Name> write;
  QString value = QStringLiteral("fuzzed");
  const qsizetype third = input.lastIndexOf('\0');
  const qsizetype second = third > 0 ? input.lastIndexOf('\0', third - 1) : -1;
  const qsizetype first = second > 0 ? input.lastIndexOf('\0', second - 1) : -1;
  if (first >= 0) {
    content = input.left(first);
    write = Name{holdable(input.mid(first + 1, second - first - 1)),
                 holdableKey(input.mid(second + 1, third - second - 1))};
    value = holdableValue(input.mid(third + 1));
  }

  const QString& fileName = settingsFile();
  writeFile(fileName, content);
  const std::vector<Line> linesBefore = splitLines(content);
  const std::vector<Name> names = namesIn(linesBefore);

  const QString absent = QStringLiteral("\x01 absent");
  std::vector<QString> before;
  {
    const ProfileFile ini(fileName);
    for (const Name& name : names) {
      before.push_back(ini.readString(name.section, name.key, absent));
      ini.readInteger(name.section, name.key, 0);
    }
  }
  if (!write) {
    if (names.empty()) return 0;
    write = Name{holdable(names.back().section.toUtf8()), holdableKey(names.back().key.toUtf8())};
  }

  {
    ProfileFile ini(fileName);
    ini.writeString(write->section, write->key, value);
    if (ini.readString(write->section, write->key, absent) != value)
      fail("a value written does not read back before commit:", value);
    ini.commit();
  }

  const ProfileFile ini(fileName);
  const QString read = ini.readString(write->section, write->key, absent);
  if (read != value) {
    fail("a value written reads back otherwise:",
         QStringLiteral("[%1] %2 = \"%3\", read \"%4\"")
             .arg(write->section, write->key, value, read));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sameName(names[i], *write)) continue;
    const QString now = ini.readString(names[i].section, names[i].key, absent);
    if (now != before[i]) {
      fail("another key changed:", QStringLiteral("[%1] %2 = \"%3\", was \"%4\"")
                                       .arg(names[i].section, names[i].key, now, before[i]));
    }
  }
  checkLinesKept(linesBefore, splitLines(readFile(fileName)));

  // Integers as the program writes them read back as they were.
  std::int32_t number = 0;
  std::memcpy(&number, data, std::min(size, sizeof number));
  if (tarvello::parseProfileInteger(QString::number(number)) != number)
    fail("an integer does not read back:", QString::number(number));
  return 0;
}
