#pragma once

#include "platform/update/package_control.h"

#include <QByteArray>

#include <string>

namespace kelvara::test {

/// The control fields of a package a test builds; by default the update 0.2.16.18 of this program.
struct TestPackageFields {
    std::string package{ExpectedPackage::ofThisBuild().name};
    std::string version{"0.2.16+18"};
    std::string architecture{ExpectedPackage::ofThisBuild().architecture};
};

/// The bytes of a Debian package with these control fields and a 4 KiB file, built with dpkg-deb.
QByteArray buildTestPackage(const TestPackageFields& fields = {});

} // namespace kelvara::test
