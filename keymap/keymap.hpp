#pragma once

// The keymap library: the chord grammar (chord.hpp), the command catalogue
// with the default bindings (catalogue.hpp) and the resolution of the
// user's bindings over them (resolution.hpp). It knows no file format: the
// key-binding settings read entries into `KeybindingEntry` values and send
// the `KeymapView` it builds.

#include "keymap/catalogue.hpp"
#include "keymap/chord.hpp"
#include "keymap/resolution.hpp"
