// Sensor requests on the motion board (fuzz/orv_fuzz_sensor_requests.h); the other boards have
// targets of their own, sensor_requests_<board>.
#include "fuzz/orv_fuzz_sensor_requests.h"

ORV_FUZZ_SENSOR_REQUESTS("motion")
