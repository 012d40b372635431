/*
 * Keeps a map from test class name to a factory that builds that class. QM_GUI_TEST adds an entry
 * while static variables are initialized, before main runs, so the runner can later build and run
 * a class chosen by name.
 */
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qm::guitest {

// The map is a function-local static, so registrations from other files find it built whatever
// order their initializers run in. Registering the same name twice keeps the last factory.
std::map<std::string, std::function<std::unique_ptr<QObject>()>>& testClasses();

// Registers a test class under its name: QM_GUI_TEST(ClassName).
#define QM_GUI_TEST(Class)                                                                     \
  namespace {                                                                                  \
  const bool registered##Class = [] {                                                          \
    ::qm::guitest::testClasses()[#Class] = [] { return std::unique_ptr<QObject>(new Class); }; \
    return true;                                                                               \
  }();                                                                                         \
  }

}  // namespace qm::guitest
