#include "settingsstore.h"

#include "app/mainwindow.h"
#include "platform/registry.h"

#include <QComboBox>

namespace {

const QByteArray kMainKey = "\\Parlau";
const QByteArray kComputerNameKey =
    "\\system\\currentcontrolset\\control\\computername\\computername";

void readFont(const TRegistry& registry, TFont& font, const char* suffix) {
    const QByteArray n(suffix);
    font.Color = static_cast<TColor>(registry.ReadInteger("Color" + n));
    font.Size = registry.ReadInteger("Size" + n);
    // An empty face name leaves the font's face as it is.
    if (const QByteArray name = registry.ReadString("Name" + n); !name.isEmpty())
        font.Name = name;
    font.Charset = registry.ReadInteger("CharSet" + n);
}

void writeFont(TRegistry& registry, const TFont& font, const char* suffix) {
    const QByteArray n(suffix);
    registry.WriteInteger("Color" + n, static_cast<int>(font.Color));
    registry.WriteInteger("Size" + n, font.Size);
    registry.WriteString("Name" + n, font.Name);
    // Styles are not kept: a bold font comes back regular.
    registry.WriteInteger("CharSet" + n, font.Charset);
}

QByteArray numbered(const char* prefix, int index) {
    return prefix + QByteArray::number(index);
}

} // namespace

void LoadSettings(TForm1& form) {
    TRegistry registry;
    if (!registry.OpenKey(kMainKey, false)) {
        // First start.
        form.BackgroundColor = clBtnFace;
        form.TraySoundEnabled = false;
        form.OpenSoundEnabled = false;
        form.ShowComputerNames = false;
        form.ApplyAppearance();
    } else {
        // Each value takes effect at once: a failing one leaves the earlier applied.
        form.move(registry.ReadInteger("Left"), form.y());
        form.move(form.x(), registry.ReadInteger("Top"));
        form.resize(registry.ReadInteger("Width"), form.height());
        form.resize(form.width(), registry.ReadInteger("Height"));
        readFont(registry, *form.IncomingFont, "1");
        readFont(registry, *form.OutgoingFont, "2");
        form.BackgroundColor = static_cast<TColor>(registry.ReadInteger("ColFon"));
        form.TraySound = registry.ReadString("Sound1");
        form.OpenSound = registry.ReadString("Sound2");
        form.TraySoundEnabled = registry.ReadBool("S1");
        form.OpenSoundEnabled = registry.ReadBool("S2");
        form.ShowComputerNames = registry.ReadBool("App");
        form.ApplyAppearance();

        TForm1::SetBoxText(form.ComboBox1, registry.ReadString("Name"));
        TForm1::SetBoxText(form.ComboBox2, registry.ReadString("Cost"));
        form.LocalComputerName = registry.ReadString("NameComp");

        registry.OpenKey("Name", true);
        const int names = registry.ReadInteger("Count");
        for (int i = 0; i < names; ++i)
            form.AppendToList(form.ComboBox1, registry.ReadString(numbered("Name", i)));

        registry.OpenKey("Cost", true);
        const int rows = registry.ReadInteger("Count");
        std::vector<TAddressBook::Row> book;
        book.reserve(static_cast<size_t>(std::max(rows, 0)));
        for (int i = 0; i < rows; ++i) {
            const QByteArray computer = registry.ReadString(numbered("Cost", i));
            form.AppendToList(form.ComboBox2, computer);
            book.push_back({computer, registry.ReadString(numbered("IP", i))});
        }
        form.AddressBook->Replace(std::move(book));
        registry.CloseKey();
    }
    if (form.LocalComputerName.isEmpty())
        form.LocalComputerName = ComputerNameFallback();
}

void SaveSettings(const TForm1& form) {
    TRegistry registry;
    registry.OpenKey(kMainKey, true);
    // The placement as it stands, also while the window is hidden.
    registry.WriteInteger("Left", form.x());
    registry.WriteInteger("Top", form.y());
    registry.WriteInteger("Width", form.width());
    registry.WriteInteger("Height", form.height());
    writeFont(registry, *form.IncomingFont, "1");
    writeFont(registry, *form.OutgoingFont, "2");
    registry.WriteInteger("ColFon", static_cast<int>(form.BackgroundColor));
    registry.WriteString("Sound1", form.TraySound);
    registry.WriteString("Sound2", form.OpenSound);
    registry.WriteBool("S1", form.TraySoundEnabled);
    registry.WriteBool("S2", form.OpenSoundEnabled);
    registry.WriteBool("App", form.ShowComputerNames);
    registry.WriteString("Name", TForm1::BoxText(form.ComboBox1));
    registry.WriteString("Cost", TForm1::BoxText(form.ComboBox2));
    registry.WriteString("NameComp", form.LocalComputerName);

    registry.OpenKey("Name", true);
    const QList<QByteArray> names = form.FromList();
    registry.WriteInteger("Count", static_cast<int>(names.size()));
    for (int i = 0; i < names.size(); ++i)
        registry.WriteString(numbered("Name", i), names[i]);

    // Numbered values beyond Count from an earlier save stay; Count hides them.
    registry.OpenKey("Cost", true);
    const auto& rows = form.AddressBook->Rows();
    registry.WriteInteger("Count", static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        registry.WriteString(numbered("Cost", i), rows[static_cast<size_t>(i)].computer);
        registry.WriteString(numbered("IP", i), rows[static_cast<size_t>(i)].ip);
    }
    registry.CloseKey();
}

QByteArray ComputerNameFallback() {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    registry.OpenKey(kComputerNameKey, false);
    // A key that did not open reads as no value: empty text.
    const QByteArray name = registry.ReadString("ComputerName");
    registry.CloseKey();
    return name;
}
