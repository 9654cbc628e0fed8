/* Options of the HTP backend: custom context options and the shared-buffer memory
 * descriptor (the project's own declarations; see QnnCommon.h). */
#ifndef TEVRA_QNN_HTP_H
#define TEVRA_QNN_HTP_H

#include <stdbool.h>

#include "QnnCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Backend id the HTP provider reports (chosen). */
#define QNN_BACKEND_ID_HTP 6u

/* ---- custom context options (QNN_CONTEXT_CONFIG_OPTION_CUSTOM) ------------------------ */
typedef uint32_t QnnHtpContext_ConfigOption_t;
#define QNN_HTP_CONTEXT_CONFIG_OPTION_WEIGHT_SHARING_ENABLED          ((QnnHtpContext_ConfigOption_t)1)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS         ((QnnHtpContext_ConfigOption_t)2)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET         ((QnnHtpContext_ConfigOption_t)3)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_DSP_MEMORY_PROFILING_ENABLED    ((QnnHtpContext_ConfigOption_t)4)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_SHARE_RESOURCES                 ((QnnHtpContext_ConfigOption_t)5)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION               ((QnnHtpContext_ConfigOption_t)6)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_PREPARE_ONLY                    ((QnnHtpContext_ConfigOption_t)7)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_INIT_ACCELERATION               ((QnnHtpContext_ConfigOption_t)8)
#define QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION ((QnnHtpContext_ConfigOption_t)9)

/* Several contexts sharing one spill-fill buffer: the first context is created with a null
 * firstGroupHandle, every later one names the first. */
typedef struct {
  Qnn_ContextHandle_t firstGroupHandle;
  uint64_t maxSpillFillBuffer;
} QnnHtpContext_GroupRegistration_t;

typedef struct {
  QnnHtpContext_ConfigOption_t option;
  union {
    bool weightSharingEnabled;
    QnnHtpContext_GroupRegistration_t groupRegistration;
    uint64_t fileReadMemoryBudgetInMb;
    bool dspMemoryProfilingEnabled;
    bool shareResources;
    bool ioMemEstimation;
    bool isPrepareOnly;
    bool initAcceleration;
    bool skipValidationOnBinarySection;
  };
} QnnHtpContext_CustomConfig_t;

/* ---- shared-buffer memory descriptor (QNN_MEM_TYPE_CUSTOM) ----------------------------- */
typedef uint32_t QnnHtpMem_Type_t;
#define QNN_HTP_MEM_UNDEFINED     ((QnnHtpMem_Type_t)0)
#define QNN_HTP_MEM_SHARED_BUFFER ((QnnHtpMem_Type_t)1)

typedef struct {
  int32_t fd;      /* file descriptor of the whole allocation */
  uint64_t offset; /* the tensor's offset inside it */
} QnnHtpMem_SharedBufferConfig_t;

typedef struct {
  QnnHtpMem_Type_t type;
  uint64_t size; /* total size of the allocation behind fd */
  union {
    QnnHtpMem_SharedBufferConfig_t sharedBufferConfig;
  };
} QnnMemHtp_Descriptor_t;

#ifdef __cplusplus
}
#endif

#endif
