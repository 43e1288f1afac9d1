// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsstore.h"

#include "platform/registry.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

namespace {

const QByteArray kMainKey = "\\Parlau";
const QByteArray kComputerNameKey =
    "\\system\\currentcontrolset\\control\\computername\\computername";

QByteArray numbered(const char* prefix, int index) {
    return prefix + QByteArray::number(index);
}

// Reads values one at a time: a value that cannot be read keeps what its
// target held, and the first such failure is remembered.
class ValueReader {
public:
    explicit ValueReader(TRegistry& registry) : registry_(registry) {}

    // Runs one step; a failure is remembered, not raised. False when it failed.
    // Running out of memory on one value (a huge string) costs that value only.
    template <typename Step> bool attempt(const QByteArray& name, const Step& step) {
        try {
            step();
            return true;
        } catch (const Exception& e) {
            remember(e.Message());
        } catch (const std::bad_alloc&) {
            remember("Not enough memory to read '" + name + "'");
        }
        return false;
    }

    void integer(const QByteArray& name, int& into, int low = INT_MIN, int high = INT_MAX) {
        attempt(name, [&] { into = std::clamp(registry_.ReadInteger(name), low, high); });
    }
    void colour(const QByteArray& name, TColor& into) {
        attempt(name, [&] { into = static_cast<TColor>(registry_.ReadInteger(name)); });
    }
    void flag(const QByteArray& name, bool& into) {
        attempt(name, [&] { into = registry_.ReadBool(name); });
    }
    void string(const QByteArray& name, QByteArray& into) {
        attempt(name, [&] { into = registry_.ReadString(name); });
    }
    void font(const QByteArray& suffix, TFont& font) {
        colour("Color" + suffix, font.Color);
        // Sizes of 0 and below draw in the default size and stay as they are.
        integer("Size" + suffix, font.Size, INT_MIN, kMaxFontSize);
        // An empty face name leaves the font's face as it is.
        QByteArray name;
        string("Name" + suffix, name);
        if (!name.isEmpty())
            font.Name = name;
        integer("CharSet" + suffix, font.Charset, 0, kMaxCharset);
        // Styles are not kept: a bold font comes back regular.
        font.Style = 0;
    }
    // The numbers below "Count" that some value of the open key carries
    // (one of `prefixes` followed by the number), in order. Only values that
    // are there are read: a "Count" far beyond them allocates nothing.
    std::vector<int> present(std::initializer_list<QByteArrayView> prefixes) {
        int n = 0;
        integer("Count", n);
        std::vector<int> numbers;
        attempt("Count", [&] {
            for (const QByteArray& name : registry_.GetValueNames()) {
                for (const QByteArrayView prefix : prefixes) {
                    if (name.size() <= prefix.size() ||
                        qstrnicmp(name.constData(), prefix.data(), prefix.size()) != 0)
                        continue;
                    const QByteArray digits = name.mid(prefix.size());
                    bool number = false;
                    const int index = digits.toInt(&number);
                    // Only the plain decimal form names a row: "Cost07" is not "Cost7".
                    if (number && index >= 0 && index < n && QByteArray::number(index) == digits)
                        numbers.push_back(index);
                }
            }
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        });
        return numbers;
    }
    // Opens a subkey of the open key, creating it when missing.
    bool open(const QByteArray& key) {
        return attempt(key, [&] { registry_.OpenKey(key, true); });
    }

    const QByteArray& error() const { return error_; }

private:
    void remember(const QByteArray& message) {
        if (error_.isEmpty())
            error_ = message;
    }

    TRegistry& registry_;
    QByteArray error_;
};

void writeFont(TRegistry& registry, const TFont& font, const char* suffix) {
    const QByteArray n(suffix);
    registry.WriteInteger("Color" + n, static_cast<int>(font.Color));
    registry.WriteInteger("Size" + n, font.Size);
    registry.WriteString("Name" + n, font.Name);
    registry.WriteInteger("CharSet" + n, font.Charset);
}

} // namespace

TSettingsLoad LoadSettings(const TSettings& defaults) {
    TSettingsLoad load{defaults, false, {}};
    TSettings& s = load.settings;
    try {
        TRegistry registry;
        if (!registry.OpenKey(kMainKey, false)) {
            // First start.
            s.BackgroundColor = clBtnFace;
            s.TraySoundEnabled = s.OpenSoundEnabled = s.ShowComputerNames = false;
        } else {
            load.stored = true;
            ValueReader read(registry);
            read.integer("Left", s.Left);
            read.integer("Top", s.Top);
            read.integer("Width", s.Width);
            read.integer("Height", s.Height);
            read.font("1", s.IncomingFont);
            read.font("2", s.OutgoingFont);
            read.colour("ColFon", s.BackgroundColor);
            read.string("Sound1", s.TraySound);
            read.string("Sound2", s.OpenSound);
            read.flag("S1", s.TraySoundEnabled);
            read.flag("S2", s.OpenSoundEnabled);
            read.flag("App", s.ShowComputerNames);
            read.string("Name", s.FromText);
            read.string("Cost", s.ToText);
            read.string("NameComp", s.LocalComputerName);

            if (read.open("Name")) {
                const std::vector<int> names = read.present({"Name"});
                s.FromList.clear();
                s.FromList.reserve(static_cast<qsizetype>(names.size()));
                for (const int i : names)
                    read.string(numbered("Name", i), s.FromList.emplace_back());
                // The address book lives below the From list's key.
                if (read.open("Cost")) {
                    const std::vector<int> rows = read.present({"Cost", "IP"});
                    s.AddressBook.assign(std::max<size_t>(rows.size(), 1), {});
                    for (size_t i = 0; i < rows.size(); ++i) {
                        TAddressBook::Row& row = s.AddressBook[i];
                        read.string(numbered("Cost", rows[i]), row.computer);
                        read.string(numbered("IP", rows[i]), row.ip);
                    }
                }
            }
            read.attempt(kMainKey, [&] { registry.CloseKey(); });
            load.error = read.error();
        }
    } catch (const Exception& e) {
        // The store itself could not be read (a damaged file): the start values stay.
        load = {defaults, false, e.Message()};
    }
    if (s.LocalComputerName.isEmpty()) {
        try {
            s.LocalComputerName = ComputerNameFallback();
        } catch (const Exception& e) {
            if (load.error.isEmpty())
                load.error = e.Message();
        }
    }
    return load;
}

void SaveSettings(const TSettings& s) {
    TRegistry registry;
    registry.OpenKey(kMainKey, true);
    registry.WriteInteger("Left", s.Left);
    registry.WriteInteger("Top", s.Top);
    registry.WriteInteger("Width", s.Width);
    registry.WriteInteger("Height", s.Height);
    writeFont(registry, s.IncomingFont, "1");
    writeFont(registry, s.OutgoingFont, "2");
    registry.WriteInteger("ColFon", static_cast<int>(s.BackgroundColor));
    registry.WriteString("Sound1", s.TraySound);
    registry.WriteString("Sound2", s.OpenSound);
    registry.WriteBool("S1", s.TraySoundEnabled);
    registry.WriteBool("S2", s.OpenSoundEnabled);
    registry.WriteBool("App", s.ShowComputerNames);
    registry.WriteString("Name", s.FromText);
    registry.WriteString("Cost", s.ToText);
    registry.WriteString("NameComp", s.LocalComputerName);

    registry.OpenKey("Name", true);
    registry.WriteInteger("Count", static_cast<int>(s.FromList.size()));
    for (int i = 0; i < s.FromList.size(); ++i)
        registry.WriteString(numbered("Name", i), s.FromList[i]);

    // Numbered values beyond Count from an earlier save stay; Count hides them.
    registry.OpenKey("Cost", true);
    registry.WriteInteger("Count", static_cast<int>(s.AddressBook.size()));
    for (int i = 0; i < static_cast<int>(s.AddressBook.size()); ++i) {
        const TAddressBook::Row& row = s.AddressBook[static_cast<size_t>(i)];
        registry.WriteString(numbered("Cost", i), row.computer);
        registry.WriteString(numbered("IP", i), row.ip);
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
