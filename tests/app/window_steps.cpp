#include "app/window_steps.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

namespace kelvara::test {

void chooseItem(QWidget* root, const char* name, const QString& item) {
    auto* box = root->findChild<QComboBox*>(name);
    ASSERT_TRUE(box) << name;
    const int index = box->findText(item);
    ASSERT_GE(index, 0) << name << " lacks " << item.toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
}

void saveScreenshot(QWidget* window, const std::filesystem::path& file) {
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()))) << file;
}

} // namespace kelvara::test
