/*
 * Keeps a fixed-size table of payload pointers and lengths, one slot per model. Reads and writes
 * both pass the same index check first, so a bad index changes nothing.
 */
#include "tanzo_ex/model/ModelDecoder.hpp"

#include <cstdio>

namespace tanzo::model {

// A negative count becomes 0, which keeps the casts from producing huge sizes and makes every
// index invalid. m_modelNum must stay declared before the vectors sized from it.
ModelDecoder::ModelDecoder(int16_t modelNum)
    : m_modelNum(modelNum < 0 ? 0 : modelNum),
      m_payloads(static_cast<size_t>(m_modelNum), nullptr),
      m_payloadSizes(static_cast<size_t>(m_modelNum), 0) {}

ModelDecoder::~ModelDecoder() = default;

bool ModelDecoder::check_model_index(int32_t index) const {
  if (index >= 0 && index < m_modelNum) return true;
  std::printf("[ERROR] [ModelDecoder] check_model_index(): must be model_num(%d) > model_index(%d)\n\n",
              static_cast<int>(m_modelNum), static_cast<int>(index));
  std::fflush(stdout);
  return false;
}

int32_t ModelDecoder::get_model_data(uint8_t*& data, uint64_t& size, int32_t index) const {
  if (!check_model_index(index)) return -1;
  data = m_payloads[static_cast<size_t>(index)];
  size = m_payloadSizes[static_cast<size_t>(index)];
  return 0;
}

int32_t ModelDecoder::set_model_data(int32_t index, uint8_t* data, uint64_t size) {
  if (!check_model_index(index)) return -1;
  m_payloads[static_cast<size_t>(index)] = data;
  m_payloadSizes[static_cast<size_t>(index)] = size;
  return 0;
}

}  // namespace tanzo::model
