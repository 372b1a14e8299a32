// The "SPI_Log" that the SPI driver shares with the layers below it: errors
// are written at level 2 and above, information at level 4 and above.
#ifndef SPI_LOG_H
#define SPI_LOG_H

#include <stdint.h>

#include "ulog.h"

#define SPI_LOG_LEVEL_ERROR 2u
#define SPI_LOG_LEVEL_INFO 4u

// Levels above 5 are cut to 5.
void spi_log_set_level(uint32_t level);
uint32_t spi_log_level();
ULogHandle spi_log_handle();

// The format must be a string literal; count is the number of arguments.
#define SPI_LOG_ERROR(count, fmt, ...) SPI_LOG_AT_(SPI_LOG_LEVEL_ERROR, count, "ERROR " fmt, ##__VA_ARGS__)
#define SPI_LOG_INFO(count, fmt, ...) SPI_LOG_AT_(SPI_LOG_LEVEL_INFO, count, "INFO " fmt, ##__VA_ARGS__)
#define SPI_LOG_AT_(level, count, fmt, ...)                                                    \
  do {                                                                                         \
    ULogHandle spi_log_h_ = spi_log_handle();                                                  \
    if (spi_log_h_ && spi_log_level() >= (level)) ULogFront_Printf(spi_log_h_, count, fmt, ##__VA_ARGS__); \
  } while (0)

#endif
