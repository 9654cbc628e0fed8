// Validation of every graph variant against the configuration, and the values it settles.
#include "dunmar/QnnNspModel.hpp"

namespace dunmar {

void QnnNspModel::checkTensorShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                                   int64_t width, std::vector<ValidationError>& errors) const {
  (void)name, (void)tensor, (void)a, (void)b, (void)width, (void)errors;
}

void QnnNspModel::checkSingleRowShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                                      std::vector<ValidationError>& errors) const {
  (void)name, (void)tensor, (void)a, (void)b, (void)errors;
}

bool QnnNspModel::validateModel() { return false; }

}  // namespace dunmar
