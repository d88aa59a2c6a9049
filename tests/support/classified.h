// What a call throws, as the instrument layer classifies it (condition and text).
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>

#include "instrument.h"

// The condition and text of what `f` throws; a test failure when it throws nothing.
inline tdc::Classified failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return tdc::classify(std::current_exception());
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}
