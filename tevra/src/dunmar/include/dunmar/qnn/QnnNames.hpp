// QNN enumeration values by their QNN names, names back to values, and the width and class
// of each QNN data type. Pure functions; the texts returned are constants.
#pragma once

#include <cstdint>
#include <string>

#include "QnnTypes.h"

namespace dunmar {

// ---- data types --------------------------------------------------------------------------
const char* getDataTypeName(Qnn_DataType_t type);
// A short type text ("float", "uint8", ...) or a QNN name; QNN_DATATYPE_UNDEFINED otherwise.
Qnn_DataType_t parseDataType(const std::string& text);
uint32_t getDataTypeBitWidth(Qnn_DataType_t type);
// Bits rounded up to whole bytes; 0 for STRING, UNDEFINED and unknown codes.
uint32_t getDataTypeByteWidth(Qnn_DataType_t type);
// Bits / 8: 0.25 for 2-bit and 0.5 for 4-bit types.
float getDataTypeBytesPerElement(Qnn_DataType_t type);
bool isSignedIntType(Qnn_DataType_t type);
bool isUnsignedIntType(Qnn_DataType_t type);
bool isIntType(Qnn_DataType_t type);
bool isFloatType(Qnn_DataType_t type);
bool isSignedFixedPointType(Qnn_DataType_t type);
bool isUnsignedFixedPointType(Qnn_DataType_t type);
bool isFixedPointType(Qnn_DataType_t type);

// ---- other enumerations ("UNKNOWN" for codes without a name) --------------------------------
const char* getPropertyName(uint32_t key);
const char* getPriorityName(uint32_t priority);
uint32_t parsePriority(const std::string& text);  // 100 (normal) for unknown texts
const char* getTensorVersionName(uint32_t version);
uint32_t parseTensorVersion(const std::string& text);
const char* getTensorTypeName(uint32_t type);
uint32_t parseTensorType(const std::string& text);
const char* getTensorMemTypeName(uint32_t memType);
uint32_t parseTensorMemType(const std::string& text);
const char* getTensorDataFormatName(uint32_t format);
uint32_t parseTensorDataFormat(const std::string& text);  // 0 (flat buffer) for unknown texts
const char* getSparseLayoutName(uint32_t layout);
const char* getPlatformInfoVersionName(uint32_t version);
const char* getHardwareDeviceInfoVersionName(uint32_t version);
const char* getCoreInfoVersionName(uint32_t version);
const char* getBinaryInfoVersionName(uint32_t version);
const char* getGraphInfoVersionName(uint32_t version);
uint32_t parseGraphInfoVersion(const std::string& text);
const char* getDefinitionName(uint32_t definition);
uint32_t parseDefinition(const std::string& text);
const char* getQuantizationEncodingName(uint32_t encoding);
uint32_t parseQuantizationEncoding(const std::string& text);
const char* getEncodingMappingName(uint32_t mapping);
uint32_t parseEncodingMapping(const std::string& text);
const char* getFloatEncodingName(uint32_t encoding);
uint32_t parseFloatEncoding(const std::string& text);

}  // namespace dunmar
