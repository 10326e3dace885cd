#pragma once

namespace tarvello {

// With true, the JACK library's own messages go to standard error; without, they are dropped:
// while a server is away, every look for it would print several lines a second. What matters
// reaches the user in the program's own words.
void setJackVerbose(bool verbose);
// Points libjack's message functions at the switch above.
void silenceJackUnlessVerbose();

}  // namespace tarvello
