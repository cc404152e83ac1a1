// Values the voice-mail engine chooses, in one place.
#pragma once

constexpr unsigned kDspVersionText = 32;  // each of the three DSP version texts, in bytes
