/*
 * Checks that makeIniDefs names the settings file after the executable's last path component, dots
 * in it kept ("My.Tool" gives "My.Tool.ini"), and that a folder given without a final slash gains
 * one.
 */
#include <gtest/gtest.h>

#include "app/IniDefs.h"

namespace tarvello {
namespace {

TEST(IniDefs, TheSettingsFileFollowsTheExecutablesName) {
  const struct {
    const char* executable;
    const char* folder;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/usr/bin/tarvello", "/home/u/.config/", "/home/u/.config/", "/home/u/.config/tarvello.ini"},
      {"/opt/My.Tool", "/home/u/.config", "/home/u/.config/", "/home/u/.config/My.Tool.ini"},
      {"./renamed", "/cfg/", "/cfg/", "/cfg/renamed.ini"},
  };
  for (const auto& c : cases) {
    const IniDefs defs = makeIniDefs(c.executable, c.folder);
    EXPECT_EQ(defs.iniDir, c.dir);
    EXPECT_EQ(defs.iniFileName, c.file);
  }
}

}  // namespace
}  // namespace tarvello
