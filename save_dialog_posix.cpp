#include <QFileDialog>

#include "window.h"

QString askWhereToSave(QWidget* parent, const QString& suggested) {
    return QFileDialog::getSaveFileName(parent, "Save a support report", suggested,
                                        "Text files (*.txt)");
}
