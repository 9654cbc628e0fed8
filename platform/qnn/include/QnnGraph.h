/* QNN graph configuration (the project's own declarations; see QnnCommon.h). */
#ifndef TEVRA_QNN_GRAPH_H
#define TEVRA_QNN_GRAPH_H

#include "QnnCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QnnGraph_ConfigOption_t;
#define QNN_GRAPH_CONFIG_OPTION_CUSTOM    ((QnnGraph_ConfigOption_t)0)
/* 1 and 2 have no name here */
#define QNN_GRAPH_CONFIG_OPTION_PRIORITY  ((QnnGraph_ConfigOption_t)3)
#define QNN_GRAPH_CONFIG_OPTION_UNDEFINED ((QnnGraph_ConfigOption_t)0x7FFFFFFF)

typedef struct {
  QnnGraph_ConfigOption_t option;
  union {
    void* customConfig;
    Qnn_Priority_t priority;
  };
} QnnGraph_Config_t;

#ifdef __cplusplus
}
#endif

#endif
