// The board's GPIO device "/dev/devgpio": the hardware watchdog, the four front LEDs,
// the Ethernet link status and the board issue, each an ioctl without argument. Also
// the two LED services of the main loop and the alarm loop for a dead DSP.
#pragma once

#include <atomic>
#include <cstdint>

int gpio_open();                  // opens the device and initialises it; descriptor or <0
int gpio_get_link_status();       // Ethernet link status (low byte)
uint8_t gpio_get_board_issue();   // board issue; traces it
void gpio_leds_off();             // play, record, link and store-full LEDs off
void gpio_two_leds_off();         // play and record LEDs off while a blink is requested
void watchdog_kick(int force);    // toggles the line when forced or on every 5th service tick
void watchdog_disable();          // kicking off, watchdog handed to the driver
void watchdog_enable();           // kicking on, application supervision of the watchdog
void watchdog_high();             // kicking off, line high (unused)
void watchdog_line_high();        // line high alone (unused)
void watchdog_line_low();         // line low alone (unused)
uint32_t watchdog_kick_count();   // kicks made so far

// The voice-mail engine's lamp requests: each issued as it stands, its result ignored.
enum GpioLampRequest : unsigned long {
  kGpioLampRecordOn = 86,
  kGpioLampRecordOff = 87,
  kGpioLampPlayOn = 88,
  kGpioLampPlayOff = 89,
  kGpioLampFullOn = 90,
  kGpioLampFullOff = 91,
};
void gpio_lamp(GpioLampRequest request);  // any thread

// Every restart of the board ends here: application supervision on, kicking off, and
// wait until the watchdog resets the board. Never returns.
[[noreturn]] void watchdog_wait_restart();

// The DSP is down: the watchdog stays with the driver (a person must look), the LEDs
// flash every 0.5 s and a warning is traced every second. Never returns.
[[noreturn]] void dsp_down_alarm();

// ---- LED services, on the main thread ----
extern std::atomic<uint8_t> g_led_blink;      // the call server asks for a blink
extern std::atomic<uint8_t> g_led_blink_req;  // set with every request; LEDs off once it ends

void led_service_a();      // blink service: each tick while registered and ready
void led_service_b();      // link display: each main-loop pass
void led_service_reset();  // chase and ready phases and the ready display back to the start

