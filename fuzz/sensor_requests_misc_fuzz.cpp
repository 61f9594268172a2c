// Sensor requests on the misc board (fuzz/orv_fuzz_sensor_requests.h).
#include "fuzz/orv_fuzz_sensor_requests.h"

ORV_FUZZ_SENSOR_REQUESTS("misc")
