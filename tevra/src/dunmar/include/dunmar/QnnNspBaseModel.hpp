// Base of the models the NPU engine runs. Only what the engine's construction needs exists so
// far: the engine owns one model exclusively and destroys it through this base.
#pragma once

#include "dunmar/State.hpp"

namespace dunmar {

class QnnNspBaseModel : public State {
 public:
  ~QnnNspBaseModel() override = 0;
  QnnNspBaseModel(const QnnNspBaseModel&) = delete;
  QnnNspBaseModel& operator=(const QnnNspBaseModel&) = delete;

  const char* getTraceName() const override { return "QnnNspBaseModel"; }

 protected:
  QnnNspBaseModel() = default;
};

inline QnnNspBaseModel::~QnnNspBaseModel() = default;

}  // namespace dunmar
