/*
 * Edits the preset list, keeps its settings file in step and tells the owner about selection
 * changes. An edit of the active entry changes the names, stores them and then selects, with
 * onIndexChanging raised before a delete or move so that the owner still sees the old state.
 * Loading and saving share one numbering, in which a name's key number is its list index at the
 * time of saving.
 */
#include "engine/PresetList.h"

#include <algorithm>

#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

const QString kPresetsSection = QStringLiteral("Presets");
const QString kCountKey = QStringLiteral("PresetsCount");
const QString kNameKey = QStringLiteral("PresetName%1");

}  // namespace

PresetList::PresetList(QString iniFileName) : iniFileName_(std::move(iniFileName)) {
  // Added before loading, so that it takes index 0 and a stored "default" is skipped as a
  // duplicate. No entry is active until the first selection.
  add(kDefaultName);
  loadList();
}

PresetList::~PresetList() {
  // Also a list that never changed: the first run leaves a file that names it.
  storeList();
}

QString PresetList::sanitizeName(QString name) {
  return name.remove(QLatin1Char(']'));
}

QString PresetList::trimName(const QString& name) {
  auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  qsizetype begin = 0;
  qsizetype end = name.size();
  while (begin < end && isBlank(name[begin]))
    ++begin;
  while (end > begin && isBlank(name[end - 1]))
    --end;
  return name.mid(begin, end - begin);
}

QString PresetList::currentName() const {
  return itemIndex_ < 0 ? QString() : (*this)[itemIndex_];
}

void PresetList::setItemIndex(int index) {
  onIndexChanging(this);
  selectWithoutChanging(index);
}

void PresetList::selectWithoutChanging(int index) {
  // The range is valid because "default" keeps the count at 1 or more; an index of -1 selects
  // entry 0.
  itemIndex_ = std::clamp(index, 0, count() - 1);
  onIndexChanged(this);
}

void PresetList::addPreset(const QString& name) {
  // Trimmed after the bracket is removed, which can expose a blank: "Brass ]" becomes "Brass".
  const QString sanitized = trimName(sanitizeName(name));
  if (sanitized.isEmpty()) return;
  if (const int existing = indexOf(sanitized); existing >= 0) {
    setItemIndex(existing);
    return;
  }
  add(sanitized);
  storeList();
  setItemIndex(count() - 1);
}

void PresetList::deletePreset() {
  if (itemIndex_ < 1 || itemIndex_ > count() - 1) return;
  onIndexChanging(this);
  remove(itemIndex_);
  storeList();
  // The index now names the following entry, or is clamped to the new last one: deleting entry 2
  // of 0 to 2 selects 1. Raising onIndexChanging here would name the wrong preset.
  selectWithoutChanging(itemIndex_);
}

void PresetList::moveUp() {
  // Entry 1 cannot move up, as that would displace "default" from index 0.
  if (itemIndex_ < 2 || itemIndex_ > count() - 1) return;
  onIndexChanging(this);
  exchange(itemIndex_, itemIndex_ - 1);
  storeList();
  selectWithoutChanging(itemIndex_ - 1);
}

void PresetList::moveDown() {
  if (itemIndex_ < 1 || itemIndex_ > count() - 2) return;
  onIndexChanging(this);
  exchange(itemIndex_, itemIndex_ + 1);
  storeList();
  selectWithoutChanging(itemIndex_ + 1);
}

void PresetList::renamePreset(const QString& newName) {
  const QString name = trimName(newName);
  if (itemIndex_ < 1 || name.isEmpty() || indexOf(name) != -1) return;
  const QString old = (*this)[itemIndex_];
  put(itemIndex_, name);
  storeList();
  // Raised before the selection, whose onIndexChanging already finds the new name active.
  onRenamed(this, old, name);
  setItemIndex(itemIndex_);
}

std::vector<QString> PresetList::storedNames(const ProfileFile& ini) {
  std::vector<QString> names;
  // A missing, zero or negative count yields no names.
  const int count = std::min(ini.readInteger(kPresetsSection, kCountKey, 0), kMaxStoredPresets);
  for (int n = 1; n <= count; ++n)
    names.push_back(ini.readString(kPresetsSection, kNameKey.arg(n), QString()));
  return names;
}

void PresetList::loadList() {
  for (const QString& name : storedNames(ProfileFile(iniFileName_))) {
    if (!name.isEmpty() && indexOf(name) < 0) add(name);
  }
}

void PresetList::saveList() {
  ProfileFile ini(iniFileName_);
  // "default" is not written: with two more names the count is 2 and the keys end in 1 and 2.
  ini.writeInteger(kPresetsSection, kCountKey, count() - 1);
  for (int n = 1; n < count(); ++n)
    ini.writeString(kPresetsSection, kNameKey.arg(n), (*this)[n]);
  ini.commit();
}

void PresetList::storeList() {
  if (!storing_) return;
  storeReportingErrors([this] { saveList(); });
}

}  // namespace tarvello
