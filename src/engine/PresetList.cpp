#include "PresetList.h"

#include <algorithm>

#include "ErrorReport.h"
#include "ProfileFile.h"

namespace tarvello {
namespace {

const QString kPresetsSection = QStringLiteral("Presets");
const QString kCountKey = QStringLiteral("PresetsCount");
const QString kNameKey = QStringLiteral("PresetName%1");

}  // namespace

PresetList::PresetList(QString iniFileName) : iniFileName_(std::move(iniFileName)) {
  Add(kDefaultName);
  LoadList();
}

PresetList::~PresetList() {
  // Also a list that never changed: the first run leaves a file that names it.
  StoreList();
}

QString PresetList::SanitizeName(QString name) {
  return name.remove(QLatin1Char(']'));
}

QString PresetList::TrimName(const QString& name) {
  auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  qsizetype begin = 0;
  qsizetype end = name.size();
  while (begin < end && isBlank(name[begin]))
    ++begin;
  while (end > begin && isBlank(name[end - 1]))
    --end;
  return name.mid(begin, end - begin);
}

QString PresetList::CurrentName() const {
  return itemIndex_ < 0 ? QString() : (*this)[itemIndex_];
}

void PresetList::SetItemIndex(int index) {
  OnIndexChanging(this);
  SelectWithoutChanging(index);
}

void PresetList::SelectWithoutChanging(int index) {
  itemIndex_ = std::clamp(index, 0, Count() - 1);
  OnIndexChanged(this);
}

void PresetList::AddPreset(const QString& name) {
  const QString sanitized = TrimName(SanitizeName(name));
  if (sanitized.isEmpty()) return;
  if (const int existing = IndexOf(sanitized); existing >= 0) {
    SetItemIndex(existing);
    return;
  }
  Add(sanitized);
  StoreList();
  SetItemIndex(Count() - 1);
}

void PresetList::DeletePreset() {
  if (itemIndex_ < 1 || itemIndex_ > Count() - 1) return;
  OnIndexChanging(this);
  Delete(itemIndex_);
  StoreList();
  SelectWithoutChanging(itemIndex_);
}

void PresetList::MoveUp() {
  if (itemIndex_ < 2 || itemIndex_ > Count() - 1) return;
  OnIndexChanging(this);
  Exchange(itemIndex_, itemIndex_ - 1);
  StoreList();
  SelectWithoutChanging(itemIndex_ - 1);
}

void PresetList::MoveDown() {
  if (itemIndex_ < 1 || itemIndex_ > Count() - 2) return;
  OnIndexChanging(this);
  Exchange(itemIndex_, itemIndex_ + 1);
  StoreList();
  SelectWithoutChanging(itemIndex_ + 1);
}

void PresetList::RenamePreset(const QString& newName) {
  const QString name = TrimName(newName);
  if (itemIndex_ < 1 || name.isEmpty() || IndexOf(name) != -1) return;
  Put(itemIndex_, name);
  StoreList();
  SetItemIndex(itemIndex_);
}

std::vector<QString> PresetList::StoredNames(const ProfileFile& ini) {
  std::vector<QString> names;
  const int count = std::min(ini.readInteger(kPresetsSection, kCountKey, 0), kMaxStoredPresets);
  for (int n = 1; n <= count; ++n)
    names.push_back(ini.readString(kPresetsSection, kNameKey.arg(n), QString()));
  return names;
}

void PresetList::LoadList() {
  for (const QString& name : StoredNames(ProfileFile(iniFileName_))) {
    if (!name.isEmpty() && IndexOf(name) < 0) Add(name);
  }
}

void PresetList::SaveList() {
  ProfileFile ini(iniFileName_);
  ini.writeInteger(kPresetsSection, kCountKey, Count() - 1);
  for (int n = 1; n < Count(); ++n)
    ini.writeString(kPresetsSection, kNameKey.arg(n), (*this)[n]);
  ini.commit();
}

void PresetList::StoreList() {
  StoreReportingErrors([this] { SaveList(); });
}

}  // namespace tarvello
