// The time scale of the service's long waits: the supervision code (poll turns, pauses, the
// controller's quit grace, the launcher's restart delay) and the maintenance pauses of the
// session workers. The constants stay as the product needs them; tests make
// them pass faster with a scale: QX_TEST_TIME_SCALE in the environment (read once, a
// number in (0, 1]), or SetTimeScaleForTest in a test process. 0 makes every wait a
// mere look.
#pragma once

#include <cstdint>

namespace qx {

/// `ms` times the scale, rounded down (at least 1 for a non-zero wait unless the scale is 0).
uint32_t ScaledMs(uint32_t ms);

/// Sleeps ScaledMs(ms).
void SupervisionSleep(uint32_t ms);

/// Tests only: replaces the scale (1 is real time). Call while no supervision thread runs.
void SetTimeScaleForTest(double scale);

}  // namespace qx
