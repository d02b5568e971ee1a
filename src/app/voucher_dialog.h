#pragma once

#include <QDialog>

class QLineEdit;

namespace kelvara {

/// "Redeem voucher": one code field; "Redeem" accepts with the code as typed, "Cancel" rejects.
class VoucherDialog final : public QDialog {
    Q_OBJECT
public:
    explicit VoucherDialog(QWidget* parent = nullptr);

    QString code() const;

private:
    QLineEdit* m_code{nullptr};
};

} // namespace kelvara
