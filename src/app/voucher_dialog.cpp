#include "app/voucher_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {

VoucherDialog::VoucherDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("voucherDialog");
    setWindowTitle("Redeem voucher");
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel("Voucher code");
    m_code = new QLineEdit;
    m_code->setObjectName("voucherCode");
    m_code->setAccessibleName("Voucher code");
    label->setBuddy(m_code);
    layout->addWidget(label);
    layout->addWidget(m_code);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("voucherCancel");
    cancel->setAutoDefault(false);
    auto* redeem = new QPushButton("Redeem");
    redeem->setObjectName("voucherRedeem");
    redeem->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(redeem);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(redeem, &QPushButton::clicked, this, &QDialog::accept);
}

QString VoucherDialog::code() const {
    return m_code->text();
}

} // namespace kelvara
