/* QNN backend and device configuration, device platform information (the project's own
 * declarations; see QnnCommon.h). */
#ifndef TEVRA_QNN_BACKEND_H
#define TEVRA_QNN_BACKEND_H

#include "QnnCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- backend ----------------------------------------------------------------------- */
typedef uint32_t QnnBackend_ConfigOption_t;
#define QNN_BACKEND_CONFIG_OPTION_CUSTOM    ((QnnBackend_ConfigOption_t)0)
#define QNN_BACKEND_CONFIG_OPTION_PLATFORM  ((QnnBackend_ConfigOption_t)1)
#define QNN_BACKEND_CONFIG_OPTION_UNDEFINED ((QnnBackend_ConfigOption_t)0x7FFFFFFF)

/* option tells which union member is live: CUSTOM goes with customConfig, PLATFORM with
   platformOption. The two pointers share storage, so option and member must be set together; a
   mismatch makes the reader take one pointer for the other. */
typedef struct {
  QnnBackend_ConfigOption_t option;
  union {
    void* customConfig;
    const char* platformOption;
  };
} QnnBackend_Config_t;

/* ---- device ------------------------------------------------------------------------ */
typedef uint32_t QnnDevice_ConfigOption_t;
#define QNN_DEVICE_CONFIG_OPTION_CUSTOM    ((QnnDevice_ConfigOption_t)0)
#define QNN_DEVICE_CONFIG_OPTION_PLATFORM_INFO ((QnnDevice_ConfigOption_t)1)
#define QNN_DEVICE_CONFIG_OPTION_UNDEFINED ((QnnDevice_ConfigOption_t)0x7FFFFFFF)

/* Declared ahead because QnnDevice_Config_t points to the platform information before that struct
   is defined. A pointer to an incomplete type is enough there, but the tag must stay the same as
   in the definition below. */
struct QnnDevice_PlatformInfo;

typedef struct {
  QnnDevice_ConfigOption_t option;
  union {
    void* customConfig;
    const struct QnnDevice_PlatformInfo* hardwareInfo;
  };
} QnnDevice_Config_t;

typedef uint32_t QnnDevice_CoreInfoVersion_t;
#define QNN_DEVICE_CORE_INFO_VERSION_1 ((QnnDevice_CoreInfoVersion_t)1)

typedef struct {
  uint32_t coreId;
  uint32_t coreType;
  void* coreInfoExtension;
} QnnDevice_CoreInfoV1_t;

typedef struct {
  QnnDevice_CoreInfoVersion_t version;
  union {
    QnnDevice_CoreInfoV1_t v1;
  };
} QnnDevice_CoreInfo_t;

typedef uint32_t QnnDevice_HardwareDeviceInfoVersion_t;
#define QNN_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1 ((QnnDevice_HardwareDeviceInfoVersion_t)1)

typedef struct {
  uint32_t deviceId;
  uint32_t deviceType;
  uint32_t numCores;
  QnnDevice_CoreInfo_t* cores;
  void* deviceInfoExtension;
} QnnDevice_HardwareDeviceInfoV1_t;

typedef struct {
  QnnDevice_HardwareDeviceInfoVersion_t version;
  union {
    QnnDevice_HardwareDeviceInfoV1_t v1;
  };
} QnnDevice_HardwareDeviceInfo_t;

typedef uint32_t QnnDevice_PlatformInfoVersion_t;
#define QNN_DEVICE_PLATFORM_INFO_VERSION_1 ((QnnDevice_PlatformInfoVersion_t)1)

/* Top of a nested walk: numHwDevices bounds hwDevices, and numCores inside each device bounds its
   own cores array. Two devices with 4 cores each give 2 * 4 = 8 core records, reached through two
   separate cores pointers. At each level version is read before v1. */
typedef struct {
  uint32_t numHwDevices;
  QnnDevice_HardwareDeviceInfo_t* hwDevices;
} QnnDevice_PlatformInfoV1_t;

typedef struct QnnDevice_PlatformInfo {
  QnnDevice_PlatformInfoVersion_t version;
  union {
    QnnDevice_PlatformInfoV1_t v1;
  };
} QnnDevice_PlatformInfo_t;

#ifdef __cplusplus
}
#endif

#endif
