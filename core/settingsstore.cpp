// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsstore.h"

#include "base/registry.h"

#include <algorithm>
#include <climits>
#include <new>
#include <variant>
#include <vector>

namespace {

const QByteArray kMainKey = "\\Parlau";
const QByteArray kComputerNameKey =
    "\\system\\currentcontrolset\\control\\computername\\computername";

using namespace settings_table;

// How each kind of value is read into its member.
void readInto(const TRegistry& r, const QByteArray& name, const Integer& kind, TSettings& s) {
    kind.member.of(s) = std::clamp(r.ReadInteger(name), kind.low, kind.high);
}
void readInto(const TRegistry& r, const QByteArray& name, const Colour& kind, TSettings& s) {
    kind.member.of(s) = static_cast<TColor>(r.ReadInteger(name));
}
void readInto(const TRegistry& r, const QByteArray& name, const Flag& kind, TSettings& s) {
    kind.member.of(s) = r.ReadBool(name);
}
void readInto(const TRegistry& r, const QByteArray& name, const String& kind, TSettings& s) {
    kind.member.of(s) = r.ReadString(name);
}
void readInto(const TRegistry& r, const QByteArray& name, const FaceName& kind, TSettings& s) {
    const QByteArray face = r.ReadString(name);
    if (!face.isEmpty())
        kind.member.of(s) = face;
}

// How each type of member is written.
void writeFrom(TRegistry& r, const QByteArray& name, int value) {
    r.WriteInteger(name, value);
}
void writeFrom(TRegistry& r, const QByteArray& name, TColor value) {
    r.WriteInteger(name, static_cast<int>(value));
}
void writeFrom(TRegistry& r, const QByteArray& name, bool value) {
    r.WriteBool(name, value);
}
void writeFrom(TRegistry& r, const QByteArray& name, const QByteArray& value) {
    r.WriteString(name, value);
}

// The values a first start sets; every other value keeps its start value.
void setFirstStart(TSettings& s) {
    for (const TStoredValue& value : kStoredValues) {
        std::visit(
            [&](const auto& kind) {
                if constexpr (requires { kind.firstStart; }) {
                    if (kind.firstStart)
                        kind.member.of(s) = *kind.firstStart;
                }
            },
            value.kind);
    }
}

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

    void stored(const TStoredValue& value, TSettings& into) {
        const QByteArray name(value.name);
        attempt(name, [&] {
            std::visit([&](const auto& kind) { readInto(registry_, name, kind, into); },
                       value.kind);
        });
    }
    void integer(const QByteArray& name, int& into) {
        attempt(name, [&] { into = registry_.ReadInteger(name); });
    }
    void string(const QByteArray& name, QByteArray& into) {
        attempt(name, [&] { into = registry_.ReadString(name); });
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

} // namespace

TSettingsLoad LoadSettings(const TSettings& defaults) {
    TSettingsLoad load{defaults, false, {}};
    TSettings& s = load.settings;
    try {
        TRegistry registry;
        if (!registry.OpenKey(kMainKey, false)) {
            setFirstStart(s);
        } else {
            load.stored = true;
            ValueReader read(registry);
            for (const TStoredValue& value : kStoredValues)
                read.stored(value, s);
            // Styles are not kept: a bold font comes back regular.
            s.IncomingFont.Style = s.OutgoingFont.Style = 0;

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
    for (const TStoredValue& value : kStoredValues) {
        std::visit([&](const auto& kind) { writeFrom(registry, value.name, kind.member.of(s)); },
                   value.kind);
    }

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

std::span<const TStoredValue> StoredValues() {
    return kStoredValues;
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
