#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <vector>

namespace tarvello {

// One access to the settings file in the profile ("INI") format. The file is read when the
// object is created; reads come from that content, writes are collected and reach the file
// when commit() is called, at the end of each operation.
//
// Section and key names match without regard to letter case, the first match wins, values are
// text, and an absent key gives the caller's default. A write updates the key in place or
// appends it to its section; a new section is appended at the end; nothing is ever removed,
// and every line the writes do not touch is kept byte for byte. The first commit creates the
// file and its folder. Names are matched without the blanks around them, on reading and on
// writing alike.
//
// Only a file that does not exist reads as empty. One that exists but cannot be read is
// reported once (reportError with SettingsReadError), reads as empty, and is never written
// for the rest of the run; nor is a file the user may not write. Its commits fail as any
// failed write does.
class ProfileFile {
 public:
  explicit ProfileFile(QString fileName);

  const QString& fileName() const { return fileName_; }

  QString readString(const QString& section, const QString& key, const QString& def) const;
  int readInteger(const QString& section, const QString& key, int def) const;

  void writeString(const QString& section, const QString& key, const QString& value);
  void writeInteger(const QString& section, const QString& key, int value);

  // Applies the collected writes to the file as it stands now and replaces it atomically
  // (a temporary file beside it, then a rename). A file that is a link is written through
  // every link, beside the file at the end, and the links stay. Raises SettingsWriteError,
  // naming the file, when it cannot; the old file is then left as it was.
  void commit();

 private:
  struct Line {
    QByteArray text;
    QByteArray end;  // "\n", "\r\n" or empty for a last line without one
  };
  struct Write {
    QString section, key, value;
  };

  // Case-folded section name -> case-folded key -> value; the first match of each wins.
  using Index = QHash<QString, QHash<QString, QString>>;

  static std::vector<Line> parse(const QByteArray& content);
  static void apply(std::vector<Line>& lines, const Write& write);
  static Index indexOf(const std::vector<Line>& lines);
  std::vector<Line> readLines() const;

  QString fileName_;
  std::vector<Line> lines_;
  mutable std::optional<Index> index_;  // built on the first read after a change
  std::vector<Write> writes_;
};

// Reads an integer as the settings file stores it: leading blanks and one sign; "0x" or "0X"
// followed by at least one more character, or "$", "x" or "X", start a hexadecimal value;
// anything else is decimal. Nothing when the text is not a valid 32-bit integer.
std::optional<int> parseProfileInteger(const QString& text);

}  // namespace tarvello
