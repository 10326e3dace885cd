#pragma once

#include <QString>
#include <vector>

#include "platform/NameList.h"
#include "platform/Notifier.h"

namespace tarvello {

class ProfileFile;

// The preset names with the active one. Entry 0 is always "default"; no two names are equal
// without regard to case and none is empty. The names are read from the settings file at
// construction and written back at every change, so that a crash loses none, and at
// destruction. Runs on the UI thread.
class PresetList : public NameList {
 public:
  static inline const QString kDefaultName = QStringLiteral("default");

  explicit PresetList(QString iniFileName);
  ~PresetList() override;

  static QString sanitizeName(QString name);
  // The name without the blanks and tabs around it. The settings file gives names back
  // without them, so a name kept with them would not find its assignments after a restart.
  static QString trimName(const QString& name);

  int itemIndex() const { return itemIndex_; }
  // The active preset's name, or empty while none is active.
  QString currentName() const;

  // Makes the entry at index (clamped into the list) active; notifies also when it already is.
  void setItemIndex(int index);
  // Adds the name without "]" and without blanks around it, and makes it active, or makes an
  // existing equal name active.
  void addPreset(const QString& name);
  void deletePreset();
  // Renames the active preset, not "default", to a name no preset has; taken as it is but for
  // the blanks around it.
  void renamePreset(const QString& name);
  void moveUp();
  void moveDown();

  // The names the "Presets" section lists after "default", as stored (empty ones included).
  static std::vector<QString> storedNames(const ProfileFile& ini);

  void loadList();
  void saveList();
  // Whether changes, and the destruction, write the list (on unless set off).
  void setStoring(bool storing) { storing_ = storing; }

  //! Before the active preset changes; the owner stores the live assignment under it.
  Notifier<PresetList*> onIndexChanging;
  //! After the active preset was set, also to the same one.
  Notifier<PresetList*> onIndexChanged;
  //! After the active preset was renamed (old name, new name), before it is selected again.
  Notifier<PresetList*, QString, QString> onRenamed;

 private:
  // Settings files are read no further than this many names.
  static constexpr int kMaxStoredPresets = 65536;

  void selectWithoutChanging(int index);
  // Writes the list; a failure is reported and the change it follows stands.
  void storeList();

  const QString iniFileName_;
  int itemIndex_ = -1;
  bool storing_ = true;
};

}  // namespace tarvello
