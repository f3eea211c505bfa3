/* Vendor sensor types of Vorn phones, beside the platform's own in <hardware/sensors.h>. */
#pragma once

/* The hall sensor (lid and cover detection): one value per reading. */
#define SENSOR_TYPE_HALL 33171016
