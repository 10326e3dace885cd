# The router inside the MIDI system's cycle, driven by a musician's and the window's actions and
# checked against what a player expects to reach each device (see RouterFuzz.cpp).
tarvello_fuzz(router_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/router/RouterFuzz.cpp
  LIBRARIES tarvello::engine)
