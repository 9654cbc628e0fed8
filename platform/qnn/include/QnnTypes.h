/* QNN data types, tensors and memory descriptors (the project's own declarations; see
 * QnnCommon.h). */
#ifndef TEVRA_QNN_TYPES_H
#define TEVRA_QNN_TYPES_H

#include "QnnCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- data types: class in the high byte, width in the low byte ---------------------- */
typedef uint32_t Qnn_DataType_t;
/* Widths are written as decimal digits inside a hex byte: 0x0016 is 16 bits and 0x0232 is class 2
   with 32 bits. To get the width, combine the nibbles as tens and units (0x32 gives 3 * 10 + 2 =
   32); reading the low byte as a plain number would give 50. */
#define QNN_DATATYPE_INT_2            ((Qnn_DataType_t)0x0002)
#define QNN_DATATYPE_INT_4            ((Qnn_DataType_t)0x0004)
#define QNN_DATATYPE_INT_8            ((Qnn_DataType_t)0x0008)
#define QNN_DATATYPE_INT_16           ((Qnn_DataType_t)0x0016)
#define QNN_DATATYPE_INT_32           ((Qnn_DataType_t)0x0032)
#define QNN_DATATYPE_INT_64           ((Qnn_DataType_t)0x0064)
#define QNN_DATATYPE_UINT_2           ((Qnn_DataType_t)0x0102)
#define QNN_DATATYPE_UINT_4           ((Qnn_DataType_t)0x0104)
#define QNN_DATATYPE_UINT_8           ((Qnn_DataType_t)0x0108)
#define QNN_DATATYPE_UINT_16          ((Qnn_DataType_t)0x0116)
#define QNN_DATATYPE_UINT_32          ((Qnn_DataType_t)0x0132)
#define QNN_DATATYPE_UINT_64          ((Qnn_DataType_t)0x0164)
#define QNN_DATATYPE_FLOAT_4          ((Qnn_DataType_t)0x0204)
#define QNN_DATATYPE_FLOAT_8          ((Qnn_DataType_t)0x0208)
#define QNN_DATATYPE_FLOAT_16         ((Qnn_DataType_t)0x0216)
/* The low byte 0x26 is not a width. Both 16-bit float formats share class 2 and 0x0216 is already
   FLOAT_16, so code that derives a size from the low byte must treat this value apart. */
#define QNN_DATATYPE_BFLOAT_16        ((Qnn_DataType_t)0x0226)
#define QNN_DATATYPE_FLOAT_32         ((Qnn_DataType_t)0x0232)
#define QNN_DATATYPE_FLOAT_64         ((Qnn_DataType_t)0x0264)
/* The fixed-point classes share their widths with the integer classes but mean something else: the
   stored integer has to go through the tensor's quantizeParams to give a real value, while an INT
   or UINT element is the value itself. */
#define QNN_DATATYPE_SFIXED_POINT_2   ((Qnn_DataType_t)0x0302)
#define QNN_DATATYPE_SFIXED_POINT_4   ((Qnn_DataType_t)0x0304)
#define QNN_DATATYPE_SFIXED_POINT_8   ((Qnn_DataType_t)0x0308)
#define QNN_DATATYPE_SFIXED_POINT_16  ((Qnn_DataType_t)0x0316)
#define QNN_DATATYPE_SFIXED_POINT_32  ((Qnn_DataType_t)0x0332)
#define QNN_DATATYPE_UFIXED_POINT_2   ((Qnn_DataType_t)0x0402)
#define QNN_DATATYPE_UFIXED_POINT_4   ((Qnn_DataType_t)0x0404)
#define QNN_DATATYPE_UFIXED_POINT_8   ((Qnn_DataType_t)0x0408)
#define QNN_DATATYPE_UFIXED_POINT_16  ((Qnn_DataType_t)0x0416)
#define QNN_DATATYPE_UFIXED_POINT_32  ((Qnn_DataType_t)0x0432)
#define QNN_DATATYPE_BOOL_8           ((Qnn_DataType_t)0x0508)
/* The low byte says 8, yet a string scalar holds a pointer in stringValue, so a parameter's size
   can't be worked out from this code. */
#define QNN_DATATYPE_STRING           ((Qnn_DataType_t)0x0608)
#define QNN_DATATYPE_UNDEFINED        ((Qnn_DataType_t)0x7FFFFFFF)

/* ---- tensor enumerations ----------------------------------------------------------- */
typedef uint32_t Qnn_TensorVersion_t;
/* The version tells which member of the union in Qnn_Tensor_t is filled. Zero is neither version,
   so a zeroed tensor must get its version before anyone reads it. */
#define QNN_TENSOR_VERSION_1         ((Qnn_TensorVersion_t)1)
#define QNN_TENSOR_VERSION_2         ((Qnn_TensorVersion_t)2)
#define QNN_TENSOR_VERSION_UNDEFINED ((Qnn_TensorVersion_t)0x7FFFFFFF)

typedef uint32_t Qnn_TensorType_t;
/* Directions are seen from the application: a graph input is APP_WRITE because the application
   fills it, and a graph output is APP_READ. */
#define QNN_TENSOR_TYPE_APP_WRITE                ((Qnn_TensorType_t)0)
#define QNN_TENSOR_TYPE_APP_READ                 ((Qnn_TensorType_t)1)
#define QNN_TENSOR_TYPE_APP_READWRITE            ((Qnn_TensorType_t)2)
#define QNN_TENSOR_TYPE_NATIVE                   ((Qnn_TensorType_t)3)
#define QNN_TENSOR_TYPE_STATIC                   ((Qnn_TensorType_t)4)
#define QNN_TENSOR_TYPE_NULL                     ((Qnn_TensorType_t)5)
#define QNN_TENSOR_TYPE_UPDATEABLE_STATIC        ((Qnn_TensorType_t)6)
#define QNN_TENSOR_TYPE_UPDATEABLE_NATIVE        ((Qnn_TensorType_t)7)
#define QNN_TENSOR_TYPE_UPDATEABLE_APP_WRITE     ((Qnn_TensorType_t)8)
#define QNN_TENSOR_TYPE_UPDATEABLE_APP_READ      ((Qnn_TensorType_t)9)
#define QNN_TENSOR_TYPE_UPDATEABLE_APP_READWRITE ((Qnn_TensorType_t)10)
#define QNN_TENSOR_TYPE_OPTIONAL_APP_WRITE       ((Qnn_TensorType_t)11)
#define QNN_TENSOR_TYPE_OPTIONAL_APP_READ        ((Qnn_TensorType_t)12)
#define QNN_TENSOR_TYPE_OPTIONAL_APP_READWRITE   ((Qnn_TensorType_t)13)
#define QNN_TENSOR_TYPE_UNDEFINED                ((Qnn_TensorType_t)0x7FFFFFFF)

typedef uint32_t Qnn_TensorDataFormat_t;
/* The values have gaps (0, 1, 3, 8), so they can't index a table or be range-checked by the
   largest one. */
#define QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER       ((Qnn_TensorDataFormat_t)0)
#define QNN_TENSOR_DATA_FORMAT_SPARSE            ((Qnn_TensorDataFormat_t)1)
#define QNN_TENSOR_DATA_FORMAT_MX                ((Qnn_TensorDataFormat_t)3)
#define QNN_TENSOR_DATA_FORMAT_HMX_WEIGHT_LAYOUT ((Qnn_TensorDataFormat_t)8)

typedef uint32_t Qnn_TensorMemType_t;
/* Selects the live member of the tensor's buffer union: clientBuf for RAW, memHandle for
   MEMHANDLE. Changing memType without rewriting the union makes a pointer and size be read as a
   handle, or the reverse. */
#define QNN_TENSORMEMTYPE_RAW        ((Qnn_TensorMemType_t)0)
#define QNN_TENSORMEMTYPE_MEMHANDLE  ((Qnn_TensorMemType_t)1)
#define QNN_TENSORMEMTYPE_RETRIEVE_RAW ((Qnn_TensorMemType_t)2)
#define QNN_TENSORMEMTYPE_UNDEFINED  ((Qnn_TensorMemType_t)0x7FFFFFFF)

typedef uint32_t Qnn_Definition_t;
/* Zero is a real value here and also among the encodings below, so zero-filled quantizeParams
   claim a generated scale-offset encoding. A tensor without quantisation has to set both fields to
   UNDEFINED explicitly. */
#define QNN_DEFINITION_IMPL_GENERATED ((Qnn_Definition_t)0)
#define QNN_DEFINITION_DEFINED        ((Qnn_Definition_t)1)
#define QNN_DEFINITION_UNDEFINED      ((Qnn_Definition_t)0x7FFFFFFF)

typedef uint32_t Qnn_QuantizationEncoding_t;
#define QNN_QUANTIZATION_ENCODING_SCALE_OFFSET         ((Qnn_QuantizationEncoding_t)0)
#define QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET    ((Qnn_QuantizationEncoding_t)1)
#define QNN_QUANTIZATION_ENCODING_BW_SCALE_OFFSET      ((Qnn_QuantizationEncoding_t)2)
#define QNN_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET ((Qnn_QuantizationEncoding_t)3)
#define QNN_QUANTIZATION_ENCODING_BLOCK                ((Qnn_QuantizationEncoding_t)4)
#define QNN_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION  ((Qnn_QuantizationEncoding_t)5)
#define QNN_QUANTIZATION_ENCODING_VECTOR               ((Qnn_QuantizationEncoding_t)6)
#define QNN_QUANTIZATION_ENCODING_UNDEFINED            ((Qnn_QuantizationEncoding_t)0x7FFFFFFF)

/* ---- quantisation: a quantised value q stands for (q + offset) * scale ----------------- */
typedef struct {
  float scale;
  /* Added before scaling, so it is the negative of the code that stands for zero. With scale 0.5
     and offset -128, code 128 gives 0 and code 130 gives (130 - 128) * 0.5 = 1.0. */
  int32_t offset;
} Qnn_ScaleOffset_t;

typedef struct {
  /* Dimension along which the scale changes; pair i of scaleOffset applies to index i on that
     axis. */
  int32_t axis;
  uint32_t numScaleOffsets;
  Qnn_ScaleOffset_t* scaleOffset; /* numScaleOffsets pairs, owned by the tensor's owner */
} Qnn_AxisScaleOffset_t;

/* 40 bytes: definition, encoding, then a 32-byte value area. */
typedef struct {
  /* Read this and quantizationEncoding before touching the union: its bytes mean nothing unless
     the definition is DEFINED, and the encoding then says which member they belong to. */
  Qnn_Definition_t encodingDefinition;
  Qnn_QuantizationEncoding_t quantizationEncoding;
  union {
    Qnn_ScaleOffset_t scaleOffsetEncoding;
    Qnn_AxisScaleOffset_t axisScaleOffsetEncoding;
    /* Also pins the size of the union. With 8-byte pointers the axis form takes only 16 bytes, so
       without this array the struct would shrink from 40 to 24 bytes and every field after
       quantizeParams in the tensors would move. */
    uint8_t reserved[32]; /* room for encodings this project does not use */
  };
} Qnn_QuantizeParams_t;

/* ---- tensors ----------------------------------------------------------------------- */
typedef struct {
  void* data;
  uint32_t dataSize; /* bytes */
} Qnn_ClientBuffer_t;

/* Version 1. Version 2 starts with the same fields, so code that reads only the shared
 * fields may read either through v1. */
typedef struct {
  uint32_t id;
  /* name and dimensions are plain pointers, so assigning one tensor struct to another shares them.
     Exactly one copy may be treated as the owner that frees them. */
  const char* name;
  Qnn_TensorType_t type;
  Qnn_TensorDataFormat_t dataFormat;
  Qnn_DataType_t dataType;
  Qnn_QuantizeParams_t quantizeParams;
  uint32_t rank;
  uint32_t* dimensions;
  Qnn_TensorMemType_t memType;
  union {
    Qnn_ClientBuffer_t clientBuf;
    Qnn_MemHandle_t memHandle;
  };
} Qnn_TensorV1_t;

typedef struct {
  /* Keep these fields identical in type and order to version 1, down to the buffer union. A field
     inserted or moved in one struct alone would make reads through v1 pick up the wrong bytes of a
     version 2 tensor. */
  uint32_t id;
  const char* name;
  Qnn_TensorType_t type;
  Qnn_TensorDataFormat_t dataFormat;
  Qnn_DataType_t dataType;
  Qnn_QuantizeParams_t quantizeParams;
  uint32_t rank;
  uint32_t* dimensions;
  Qnn_TensorMemType_t memType;
  union {
    Qnn_ClientBuffer_t clientBuf;
    Qnn_MemHandle_t memHandle;
  };
  /* version 2 only */
  uint8_t* isDynamicDimensions; /* rank flags or null */
  uint8_t isProduced;
} Qnn_TensorV2_t;

typedef struct {
  Qnn_TensorVersion_t version;
  union {
    Qnn_TensorV1_t v1;
    Qnn_TensorV2_t v2;
  };
} Qnn_Tensor_t;

/* ---- memory registration ------------------------------------------------------------ */
typedef uint32_t Qnn_MemType_t;
/* Selects the member of the descriptor's union. Numbering starts at 1, so a zeroed descriptor
   names no memory type. */
#define QNN_MEM_TYPE_ION       ((Qnn_MemType_t)1)
#define QNN_MEM_TYPE_CUSTOM    ((Qnn_MemType_t)2)
#define QNN_MEM_TYPE_DMA_BUF   ((Qnn_MemType_t)3)
#define QNN_MEM_TYPE_UNDEFINED ((Qnn_MemType_t)0x7FFFFFFF)

typedef struct {
  uint32_t numDim;
  uint32_t* dimSize;
  const char* shapeConfig; /* unused, null */
} Qnn_MemShape_t;

typedef struct {
  int32_t fd;
} Qnn_MemIonInfo_t;

typedef struct {
  int32_t fd;
  void* data;
} Qnn_MemDmaBufInfo_t;

typedef void* Qnn_MemInfoCustom_t; /* for the HTP backend: QnnMemHtp_Descriptor_t* */

typedef struct {
  Qnn_MemShape_t memShape;
  Qnn_DataType_t dataType;
  Qnn_MemType_t memType;
  union {
    Qnn_MemIonInfo_t ionInfo;
    Qnn_MemInfoCustom_t customInfo;
    Qnn_MemDmaBufInfo_t dmaBufInfo;
  };
} Qnn_MemDescriptor_t;

/* ---- operation parameters and nodes (composed graphs) ----------------------------------
 * Chosen: only scalar parameters exist; a node names its operation and carries its
 * parameters and tensors. */
typedef struct {
  Qnn_DataType_t dataType; /* selects the member below; QNN_DATATYPE_STRING for texts */
  union {
    float floatValue;
    uint32_t uint32Value;
    int32_t int32Value;
    uint8_t bool8Value;
    const char* stringValue;
  };
} Qnn_Scalar_t;

typedef struct {
  /* May be null; QnnModel_GenAI_composeGraphs then files the parameter under the empty name. */
  const char* name;
  Qnn_Scalar_t scalarParam;
} Qnn_Param_t;

typedef struct {
  const char* name;
  const char* packageName;
  const char* typeName;
  uint32_t numOfParams;
  /* The parameter and tensor arrays are only pointed to. Passing this struct by value copies the
     pointers and counts, so the arrays must stay valid for as long as the receiver reads them. */
  const Qnn_Param_t* params;
  uint32_t numOfInputs;
  const Qnn_Tensor_t* inputTensors;
  uint32_t numOfOutputs;
  const Qnn_Tensor_t* outputTensors;
} Qnn_OpConfig_t;

#ifdef __cplusplus
}
#endif

#endif
