/*
 * Builds the settings form as a column of titled cards and reads the edited texts back out of it.
 * install_tray_config_form sets the language first, then hands one TrayConfigFormWidgets from
 * section to section; the builders fill in its pointers, and values() later follows them without a
 * null check, so it needs a form on which all the sections have run. Settings reach the widgets by
 * two roads: the typed TraySettings, and its JSON form where an entry must show the stored value
 * unchanged. Edits stay in the widgets until values() copies them out, except a picked theme,
 * which goes live at once.
 */
#include "settings_sections.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "config.hpp"
#include "hover_tooltip.hpp"
#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"
#include "project.hpp"
#include "proxy_link.hpp"
#include "qr_window.hpp"
#include "qt_text.hpp"
#include "theme.hpp"
#include "update_check.hpp"

namespace quillmoor {

namespace {

// Globals of one source file are initialised in the order they are written, so this must stay
// above the three addresses built from it.
const std::string PROJECT_PAGES =
    "https://github.com/" + std::string(PROJECT_OWNER) + "/" + std::string(PROJECT_REPO);
const std::string WEB_SITE_URL = PROJECT_PAGES;
const std::string CFPROXY_HELP_URL = PROJECT_PAGES + "/wiki/Cloudflare-proxy";
const std::string CFWORKER_HELP_URL = PROJECT_PAGES + "/wiki/Cloudflare-Worker";

// fromStdString reads the bytes as UTF-8 and the toStdString calls in values() write UTF-8 again,
// so text beyond ASCII survives the trip through the widgets.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The size is in pixels, not points, to match the fixed pixel heights given to entries and
// buttons.
QFont font(const QString& family, int px, bool bold = false) {
    QFont f(family);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// Every builder takes the theme's font families from here.
const DialogTheme& form_theme() {
    // Worked out on the first call and kept until the program ends, so the builders share one copy
    // and a later change of theme does not alter these font families.
    static const DialogTheme theme = theme_for_platform();
    return theme;
}

QLabel* make_label(QWidget* parent, const QString& text, int size = 12, bool bold = false,
                   bool secondary = true) {
    auto* label = new QLabel(text, parent);
    label->setFont(font(form_theme().ui_font_family, size, bold));
    // A dynamic property does nothing by itself, but a Qt style sheet can select on it. It is set
    // while the widget is being built because a style sheet does not follow a later change of the
    // property on its own.
    label->setProperty("role", secondary ? "secondary" : "primary");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLineEdit* make_entry(QWidget* parent, const QString& text, int height = 36, bool compact = false) {
    auto* entry = new QLineEdit(text, parent);
    entry->setFixedHeight(height);
    entry->setProperty("compact", compact);
    return entry;
}

// The tick is set before a caller can connect to the box, so the starting value triggers no
// handler; a caller that needs one to run for it must call it by hand, as cfproxy_section does.
QCheckBox* make_checkbox(QWidget* parent, const QString& text, bool checked) {
    auto* box = new QCheckBox(text, parent);
    box->setChecked(checked);
    return box;
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* role, QSize size,
                         int font_px = 13, bool bold = false) {
    auto* button = new QPushButton(text, parent);
    // With a null role the property stays unset, so style rules that ask for a role do not match
    // the button.
    if (role) button->setProperty("role", role);
    // A width of 0 leaves the width to the text: {0, 32} fixes only the height, and a longer
    // translation makes a wider button, while {56, 28} fixes both.
    if (size.width() > 0) button->setFixedWidth(size.width());
    button->setFixedHeight(size.height());
    button->setFont(font(form_theme().ui_font_family, font_px, bold));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Callers pass the label, the entry and often the column around them, so that the tip also covers
// the gap between label and entry.
void tip_all(std::initializer_list<QWidget*> widgets, const QString& text) {
    for (QWidget* widget : widgets) attach_tooltip(widget, text);
}

// The row is returned and its layout comes back through `layout`, so a caller's uninitialised
// pointer may be used only after this call. The new widget is not yet in any layout: the caller
// has to add it to one.
QWidget* row_widget(QWidget* parent, QBoxLayout*& layout, QBoxLayout::Direction direction,
                    int spacing) {
    auto* row = new QWidget(parent);
    layout = new QBoxLayout(direction, row);
    // Without this the style's default margins would indent each nested row against widgets placed
    // directly in the card.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return row;
}

struct LabeledEntry {
    QWidget* column;
    QLineEdit* entry;
};

// `width` has two meanings. With `pack_fill` it is a minimum and the entry grows with its column,
// as the host does from 160; without it the entry is exactly that wide, as the port is at 100. A
// call without `pack_fill` must therefore pass a positive width, since a fixed width of 0 would
// leave nothing to see.
LabeledEntry labeled_entry(QWidget* parent, const QString& label_text, const QString& value,
                           const QString& tip, int width, bool pack_fill) {
    QBoxLayout* layout;
    QWidget* column = row_widget(parent, layout, QBoxLayout::TopToBottom, 2);
    QLabel* label = make_label(column, label_text);
    QLineEdit* entry = make_entry(column, value);
    if (width > 0) entry->setMinimumWidth(width);
    layout->addWidget(label);
    if (pack_fill) {
        layout->addWidget(entry);
    } else {
        entry->setFixedWidth(width);
        layout->addWidget(entry, 0, Qt::AlignLeft);
    }
    if (!tip.isEmpty()) tip_all({label, entry, column}, tip);
    return {column, entry};
}

// An entry shows the setting as the file has it, even a value the program cannot use.
QString value_text(const TrayConfig& stored, const char* key) {
    // at() throws for a missing key, so a key asked for here must be one that to_json() writes.
    const TrayConfig& value = stored.at(key);
    // dump() would put quotes around a JSON string, so strings are taken as they are: the number
    // 8080 shows as 8080, and the string abc as abc without quotes.
    return q(value.is_string() ? value.get<std::string>() : value.dump());
}

// The separator goes between items only: a.com and b.com with a comma and a space give "a.com,
// b.com", one item stands alone and an empty list gives an empty text.
QString joined(const std::vector<std::string>& items, const char* separator) {
    QStringList list;
    for (const auto& item : items) list << q(item);
    return list.join(separator);
}

// The items must be in place before the choice is made, because on a box that is not editable
// setCurrentText only selects an item with exactly that text. With no match the first item stays
// selected.
void sync_language_combobox(QComboBox* combo, const InterfaceTexts& texts, LanguageInput value) {
    combo->clear();
    for (const auto& [language, label] : texts.language_option_labels()) combo->addItem(q(label));
    combo->setCurrentText(q(texts.label_from_language(value)));
}

QComboBox* make_combo(QWidget* parent) {
    auto* combo = new QComboBox(parent);
    // The user can only pick from the list, so currentText() in values() is one of the offered
    // labels and not free text.
    combo->setEditable(false);
    combo->setFixedHeight(32);
    combo->setFont(font(form_theme().ui_font_family, 12));
    return combo;
}

void header_row(QVBoxLayout* body, const InterfaceTexts& texts, const FormContext& context) {
    QBoxLayout* layout;
    // A layout's parentWidget() is the widget it is installed on, so the row becomes a child of
    // the form's body and is deleted with it.
    QWidget* row = row_widget(body->parentWidget(), layout, QBoxLayout::LeftToRight, 0);
    layout->addWidget(make_label(row, qt(texts, "settings.title"), 17, true, false));
    layout->addStretch(1);
    QPushButton* donate = make_button(row, "Donate ♥", "donate", {90, 28}, 13, true);
    donate->setObjectName("donate");
    // The slot keeps its own copy of open_url, because SettingsWindow::build passes the
    // FormContext as a temporary that is gone before the first click. Naming `row` as the receiver
    // ends the connection when the row is destroyed, so the captured pointer is not used after
    // that.
    QObject::connect(donate, &QPushButton::clicked, row, [row, open = context.open_url] {
        row->window()->showMinimized();
        open(WEB_SITE_URL);
    });
    layout->addWidget(donate);
    layout->addSpacing(6 + 4);
    QLabel* version = make_label(row, "v" + q(std::string(proxy_version)), 12);
    version->setObjectName("version");
    layout->addWidget(version);
    body->addWidget(row);
    body->addSpacing(2);
}

QCheckBox* add_section_checkbox(QWidget* inner, const InterfaceTexts& texts, const char* name,
                                const char* label_key, const char* tip_key, bool checked) {
    QCheckBox* box = make_checkbox(inner, qt(texts, label_key), checked);
    box->setObjectName(name);
    attach_tooltip(box, qt(texts, tip_key));
    // The cast relies on config_section giving its inner widget a QVBoxLayout. It is needed
    // because layout() returns a plain QLayout, which has no addSpacing; a card with another kind
    // of layout would break this and the same casts in the sections.
    auto* layout = static_cast<QVBoxLayout*>(inner->layout());
    layout->addWidget(box);
    layout->addSpacing(6);
    return box;
}

void interface_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                       LanguageInput language, const TrayConfig& stored,
                       const FormContext& context) {
    QWidget* inner = config_section(body, qt(texts, "section.interface"));
    QBoxLayout* row;
    QWidget* columns = row_widget(inner, row, QBoxLayout::LeftToRight, 16);
    // Builds one half of the row. The new box is returned through the reference, so form.language
    // and form.appearance are null until the two calls below have run. Both halves get a stretch
    // of 1 and share the width.
    const auto column = [&](const QString& title, QComboBox*& combo) {
        QBoxLayout* layout;
        QWidget* col = row_widget(columns, layout, QBoxLayout::TopToBottom, 2);
        layout->addWidget(make_label(col, title, 11));
        combo = make_combo(col);
        layout->addWidget(combo);
        row->addWidget(col, 1);
    };
    column(qt(texts, "settings.language"), form.language);
    column(qt(texts, "settings.theme"), form.appearance);
    form.language->setObjectName("language");
    form.appearance->setObjectName("appearance");
    sync_language_combobox(form.language, texts, language);
    for (const auto& label : appearance_options(texts)) form.appearance->addItem(q(label));
    // A stored value that is not a string counts as "auto", since get<std::string>() throws on any
    // other JSON type.
    const TrayConfig& appearance = stored.at("appearance");
    form.appearance->setCurrentText(q(appearance_from_cfg(
        texts, appearance.is_string() ? appearance.get<std::string>() : "auto")));
    // textActivated comes only from a pick by the user, so the setCurrentText above does not touch
    // the live theme. The pick applies before Save, which is why SettingsWindow keeps the opening
    // theme for cancel(). `texts` is held by reference and must outlive the box.
    QObject::connect(form.appearance, &QComboBox::textActivated, form.appearance,
                     [&texts](const QString& label) {
                         set_live_appearance(appearance_to_cfg(texts, label.toStdString()));
                     });
    inner->layout()->addWidget(columns);
    static_cast<QVBoxLayout*>(inner->layout())->addSpacing(8);
    form.start_at_login =
        add_section_checkbox(inner, texts, "start-at-login", "label.start_at_login",
                             "tip.start_at_login", context.starts_at_login);
}

void mtproto_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                     const TrayConfig& stored) {
    QWidget* inner = config_section(body, qt(texts, "section.mtproto"));
    QBoxLayout* first;
    QWidget* first_row = row_widget(inner, first, QBoxLayout::LeftToRight, 10);
    const auto host = labeled_entry(first_row, qt(texts, "label.host"), value_text(stored, "host"),
                                    qt(texts, "tip.host"), 160, true);
    const auto port = labeled_entry(first_row, qt(texts, "label.port"), value_text(stored, "port"),
                                    qt(texts, "tip.port"), 100, false);
    // Only the host column has a stretch, so it takes up the spare width while the port keeps its
    // 100 pixels.
    first->addWidget(host.column, 1);
    first->addWidget(port.column);
    form.host = host.entry;
    form.port = port.entry;

    QBoxLayout* second;
    QWidget* second_row = row_widget(inner, second, QBoxLayout::LeftToRight, 10);
    const auto secret =
        labeled_entry(second_row, qt(texts, "label.secret"), value_text(stored, "secret"),
                      qt(texts, "tip.secret"), 160, true);
    form.secret = secret.entry;
    QBoxLayout* aligner;
    QWidget* button_column = row_widget(second_row, aligner, QBoxLayout::TopToBottom, 2);
    // An empty label of the same font size as the one above the secret takes the same height, so
    // the button lines up with the entry and not with the entry's label.
    aligner->addWidget(make_label(button_column, "", 12));
    QPushButton* regenerate = make_button(button_column, "↺", "square", {36, 36}, 18);
    regenerate->setObjectName("regenerate-secret");
    // The pointer is copied rather than `form` captured, because `form` refers to a local of
    // install_tray_config_form that is returned by value. The new secret only replaces the entry's
    // text; it counts as a setting once the user saves.
    QObject::connect(regenerate, &QPushButton::clicked, form.secret,
                     [entry = form.secret] { entry->setText(q(ProxyConfig::random_secret())); });
    aligner->addWidget(regenerate);
    second->addWidget(secret.column, 1);
    second->addWidget(button_column, 0, Qt::AlignBottom);

    inner->layout()->addWidget(first_row);
    inner->layout()->addWidget(second_row);
    form.host->setObjectName("host");
    form.port->setObjectName("port");
    form.secret->setObjectName("secret");
}

void dc_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                const TraySettings& cfg) {
    QWidget* inner = config_section(body, qt(texts, "section.dc"));
    QLabel* hint = make_label(inner, qt(texts, "label.dc_hint"), 11);
    hint->setWordWrap(true);
    form.dc = new QPlainTextEdit(inner);
    form.dc->setObjectName("dc");
    form.dc->setFixedHeight(88);
    form.dc->setMinimumWidth(INNER_W);
    form.dc->setFont(font(form_theme().mono_font_family, 12));
    // Each item gets its own line, and values() returns the whole box as one text, dc_text, with
    // the line breaks in it.
    form.dc->setPlainText(joined(cfg.dc_ip, "\n"));
    tip_all({hint, form.dc}, qt(texts, "tip.dc"));
    inner->layout()->addWidget(hint);
    static_cast<QVBoxLayout*>(inner->layout())->addSpacing(4);
    inner->layout()->addWidget(form.dc);
}

// A "?" button that opens a help page.
QPushButton* help_button(QWidget* parent, const FormContext& context, const std::string& url) {
    QPushButton* help = make_button(parent, "?", nullptr, {28, 32}, 14);
    // Both the callback and the address are copied into the slot, as `context` and `url` are
    // references that need not last until a click.
    QObject::connect(help, &QPushButton::clicked, help,
                     [open = context.open_url, url] { open(url); });
    return help;
}

void cfproxy_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                     const TraySettings& cfg, const FormContext& context) {
    QWidget* inner = config_section(body, qt(texts, "section.cfproxy"));
    QBoxLayout* first;
    QWidget* first_row = row_widget(inner, first, QBoxLayout::LeftToRight, 16);
    form.cfproxy = make_checkbox(first_row, qt(texts, "label.cf_enable"), cfg.cfproxy);
    form.cfproxy->setObjectName("cfproxy");
    attach_tooltip(form.cfproxy, qt(texts, "tip.cfproxy"));
    // No click handler is attached here: SettingsWindow::build connects this button and
    // worker_test through the pointers in the form.
    form.cf_test = make_button(first_row, qt(texts, "button.test"), nullptr, {56, 28});
    form.cf_test->setObjectName("cf-test");
    first->addWidget(form.cfproxy);
    first->addStretch(1);
    first->addWidget(form.cf_test);

    const auto& saved = cfg.cfproxy_user_domain;
    QBoxLayout* second;
    QWidget* second_row = row_widget(inner, second, QBoxLayout::LeftToRight, 6);
    // The tick has no setting of its own. It starts from whether a domain is saved, and values()
    // reads only the entry beside it.
    form.own_domains =
        make_checkbox(second_row, qt(texts, "label.cf_custom_domain"), !saved.empty());
    form.own_domains->setObjectName("own-domains");
    attach_tooltip(form.own_domains, qt(texts, "tip.cfproxy_user_domain_cb"));
    form.cfproxy_user_domain = make_entry(second_row, joined(saved, ", "), 32, true);
    form.cfproxy_user_domain->setObjectName("cfproxy-user-domain");
    attach_tooltip(form.cfproxy_user_domain, qt(texts, "tip.cfproxy_domain"));
    second->addWidget(form.own_domains);
    second->addSpacing(4);
    second->addWidget(form.cfproxy_user_domain, 1);
    second->addWidget(help_button(second_row, context, CFPROXY_HELP_URL));

    // values() reads the entry even when it is disabled, so unticking has to empty it, or the old
    // domains would still be saved. Ticking the box again enables the entry but does not bring the
    // text back.
    const auto sync_domain_entry = [box = form.own_domains, entry = form.cfproxy_user_domain] {
        entry->setEnabled(box->isChecked());
        if (!box->isChecked()) entry->clear();
    };
    QObject::connect(form.own_domains, &QCheckBox::toggled, form.own_domains, sync_domain_entry);
    // toggled reports only changes, so the first state needs this call: with no saved domain the
    // entry starts disabled, with one it starts enabled and keeps its text.
    sync_domain_entry();

    inner->layout()->addWidget(first_row);
    static_cast<QVBoxLayout*>(inner->layout())->addSpacing(4);
    inner->layout()->addWidget(second_row);
}

void cfworker_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                      const TraySettings& cfg, const FormContext& context) {
    QWidget* inner = config_section(body, qt(texts, "section.cfworker"));
    QLabel* label = make_label(inner, qt(texts, "label.cfworker_domains"), 11);
    QBoxLayout* row;
    QWidget* input_row = row_widget(inner, row, QBoxLayout::LeftToRight, 6);
    form.cfproxy_worker_domain =
        make_entry(input_row, joined(cfg.cfproxy_worker_domain, ", "), 32, true);
    form.cfproxy_worker_domain->setObjectName("cfproxy-worker-domain");
    tip_all({label, form.cfproxy_worker_domain}, qt(texts, "tip.cfworker_domain"));
    form.worker_test = make_button(input_row, qt(texts, "button.test"), nullptr, {56, 32});
    form.worker_test->setObjectName("worker-test");
    row->addWidget(form.cfproxy_worker_domain, 1);
    row->addWidget(form.worker_test);
    row->addWidget(help_button(input_row, context, CFWORKER_HELP_URL));
    inner->layout()->addWidget(label);
    static_cast<QVBoxLayout*>(inner->layout())->addSpacing(2);
    inner->layout()->addWidget(input_row);
    // Captures the two widget pointers by value; a reference to `form` would dangle once
    // install_tray_config_form has returned.
    const auto sync = [button = form.worker_test, entry = form.cfproxy_worker_domain] {
        sync_cfworker_test_button(button, *entry);
    };
    // textChanged also reports changes made by code, which textEdited would not, so the button
    // follows the field however its text is set.
    QObject::connect(form.cfproxy_worker_domain, &QLineEdit::textChanged, form.worker_test, sync);
    // The entry got its text before the connection was made, so the button's first state has to be
    // set by hand.
    sync();
}

// A section's opening check box with its tip, set apart from the rows below it.
void logs_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                  const TraySettings& cfg, const TrayConfig& stored) {
    QWidget* inner = config_section(body, qt(texts, "section.logs"));
    auto* layout = static_cast<QVBoxLayout*>(inner->layout());
    form.verbose =
        add_section_checkbox(inner, texts, "verbose", "label.verbose", "tip.verbose", cfg.verbose);
    // `key` serves three ends: it finds the stored value, names the entry object and labels the
    // text that values() puts into adv_rows. A further row needs only a line here, as long as
    // to_json() writes its key; otherwise value_text throws.
    const struct {
        const char* key;
        const char* label;
        const char* tip;
    } rows[] = {{"buf_kb", "label.buf_kb", "tip.buf_kb"},
                {"pool_size", "label.pool_size", "tip.pool"},
                {"log_max_mb", "label.log_max_mb", "tip.log_mb"}};
    for (const auto& r : rows) {
        QBoxLayout* column_layout;
        QWidget* column = row_widget(inner, column_layout, QBoxLayout::TopToBottom, 2);
        QLabel* label = make_label(column, qt(texts, r.label), 11);
        QLineEdit* entry = make_entry(column, value_text(stored, r.key), 32, true);
        entry->setObjectName(r.key);
        entry->setMinimumWidth(INNER_W);
        column_layout->addWidget(label);
        column_layout->addWidget(entry);
        tip_all({label, entry, column}, qt(texts, r.tip));
        // adv_rows is still empty at the first row, so the gap goes only between rows: three rows
        // get two gaps of 5, and the check box has already left 6 above the first.
        if (!form.adv_rows.empty()) layout->addSpacing(5);
        layout->addWidget(column);
        form.adv_rows.emplace_back(r.key, entry);
    }
}

// The order of the tests decides the message. An error wins over whatever else the status holds,
// and a check that has not run yet comes before its results. The two messages that name a release
// need a version to show, so has_update with an empty `latest` falls through to the last line.
QString update_status_text(const InterfaceTexts& texts, const UpdateStatus& status) {
    const std::string current(proxy_version);
    const std::string latest = status.latest.value_or("");
    if (status.error && !status.error->empty()) return qt(texts, "updates.status_error");
    if (!status.checked) return qt(texts, "updates.status_pending");
    if (status.has_update && !latest.empty())
        return qt(texts, "updates.status_available", {{"latest", latest}, {"current", current}});
    if (status.ahead_of_release && !latest.empty())
        return qt(texts, "updates.status_ahead", {{"current", current}, {"latest", latest}});
    return qt(texts, "updates.status_latest");
}

void updates_section(QVBoxLayout* body, const InterfaceTexts& texts, TrayConfigFormWidgets& form,
                     const TraySettings& cfg, const FormContext& context) {
    // A reference into the caller's context, good only while this function runs; the slot below
    // must not capture it.
    const UpdateStatus& status = context.update_status;
    QWidget* inner = config_section(body, qt(texts, "section.updates"));
    auto* layout = static_cast<QVBoxLayout*>(inner->layout());
    form.check_updates = add_section_checkbox(inner, texts, "check-updates", "label.check_updates",
                                              "tip.check_updates", cfg.check_updates);
    QLabel* line = make_label(inner, update_status_text(texts, status), 11);
    line->setObjectName("update-status");
    line->setWordWrap(true);
    // Together with word wrap, this limit makes a long status grow downwards instead of widening
    // the card.
    line->setMaximumWidth(INNER_W);
    layout->addWidget(line);
    layout->addSpacing(8);
    // The address is settled while the form is built and copied into the slot, so the button keeps
    // leading to the page that belongs to the status shown.
    const std::string url = release_page(status);
    QPushButton* release = make_button(inner, qt(texts, "button.open_release"), "release", {0, 32});
    release->setObjectName("open-release");
    QObject::connect(release, &QPushButton::clicked, release,
                     [open = context.open_url, url] { open(url); });
    layout->addWidget(release, 0, Qt::AlignLeft);
}

// The link of the saved settings, to reconnect Telegram after a change of port or secret.
void link_section(QVBoxLayout* body, const InterfaceTexts& texts, const TraySettings& cfg) {
    // Made from the saved settings, not from the entries: a port typed above but not yet saved
    // appears neither in the link nor in the code.
    const std::string link = tg_proxy_url(cfg);
    QWidget* inner = config_section(body, qt(texts, "section.link"));
    auto* layout = static_cast<QVBoxLayout*>(inner->layout());
    QLabel* hint = make_label(inner, qt(texts, "label.link_hint"), 11);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addSpacing(6);
    QBoxLayout* row;
    QWidget* link_row = row_widget(inner, row, QBoxLayout::LeftToRight, 6);
    QLineEdit* text = make_entry(link_row, q(link), 32, true);
    text->setObjectName("proxy-link");
    text->setReadOnly(true);
    // Setting the text leaves the cursor at its end, and a link longer than the entry would then
    // show only its tail; position 0 shows the start.
    text->setCursorPosition(0);
    text->setFont(font(form_theme().mono_font_family, 11));
    QPushButton* copy = make_button(link_row, qt(texts, "button.copy"), nullptr, {0, 32});
    copy->setObjectName("copy-link");
    copy->setMinimumWidth(72);
    // The link and the settings are copied because `cfg` refers to a local of
    // SettingsWindow::build. The log gets the masked form and the clipboard the full link, so the
    // two must not be swapped.
    QObject::connect(copy, &QPushButton::clicked, copy, [link, cfg] {
        tray_log().info("Copying link: {}", masked_link(link, cfg));
        QApplication::clipboard()->setText(q(link));
    });
    row->addWidget(text, 1);
    row->addWidget(copy);
    layout->addWidget(link_row);
    layout->addSpacing(8);
    auto* code = new QLabel(inner);
    code->setObjectName("proxy-link-qr");
    // Each module is 4 pixels wide: a code of 37 modules with a quiet zone of 4 on either side
    // takes (37 + 8) * 4 = 180 pixels. A link that does not fit a QR code gives a null image, so
    // the label stays blank while the link and its button still work.
    code->setPixmap(QPixmap::fromImage(qr_code_image(link, 4)));
    layout->addWidget(code, 0, Qt::AlignHCenter);
    const std::string& host = cfg.host;
    // The code is drawn for a loopback host too; only the line below it changes, to a message that
    // names the host.
    QLabel* reach = make_label(inner,
                               loopback_only(host) ? qt(texts, "qr.local_only", {{"host", host}})
                                                   : qt(texts, "qr.scan_hint"),
                               11);
    reach->setWordWrap(true);
    layout->addWidget(reach);
}

}  // namespace

// Uses the same parsing as SettingsWindow::on_cfworker_test, so the button is enabled when that
// test would find a domain to try. Text that yields no domain, not only an empty field, disables
// it.
void sync_cfworker_test_button(QPushButton* button, const QLineEdit& entry) {
    button->setEnabled(!coerce_domain_list(std::vector{entry.text().toStdString()}).empty());
}

// Copies without checking: the port is still text, and the theme and language are labels in the
// language the form was built in, not setting values, so they must be mapped back with `texts` in
// that language. Two boxes are left out: own_domains acts through its entry's text, and
// SettingsWindow reads start_at_login itself.
TrayConfigForm TrayConfigFormWidgets::values() const {
    TrayConfigForm form;
    form.host = host->text().toStdString();
    form.port = port->text().toStdString();
    form.secret = secret->text().toStdString();
    form.dc_text = dc->toPlainText().toStdString();
    form.verbose = verbose->isChecked();
    for (const auto& [key, entry] : adv_rows)
        form.adv_rows.emplace_back(key, entry->text().toStdString());
    form.check_updates = check_updates->isChecked();
    form.cfproxy = cfproxy->isChecked();
    form.cfproxy_user_domain = cfproxy_user_domain->text().toStdString();
    form.cfproxy_worker_domain = cfproxy_worker_domain->text().toStdString();
    form.appearance_label = appearance->currentText().toStdString();
    form.language_label = language->currentText().toStdString();
    return form;
}

BodyAndFooter tray_settings_scroll_and_footer(QWidget* content) {
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(content);
    scroll->setObjectName("settings-scroll");
    // Lets the body follow the width of the view. Without it the body would keep its own size, and
    // with the horizontal bar switched off below, whatever stuck out could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->verticalScrollBar()->setSingleStep(4);
    // Created without a parent because setWidget() below takes ownership of it.
    auto* body = new QWidget;
    body->setObjectName("settings-body");
    auto* body_layout = new QVBoxLayout(body);
    // The 12 pixels on the right keep the cards clear of the vertical scroll bar.
    body_layout->setContentsMargins(0, 0, 12, 0);
    body_layout->setSpacing(0);
    scroll->setWidget(body);
    auto* footer = new QWidget(content);
    footer->setObjectName("settings-footer");
    // Only the scroll area has a stretch, so a change of the window's height goes to it.
    outer->addWidget(scroll, 1);
    outer->addWidget(footer);
    return {scroll, body, body_layout, footer};
}

// Adds title, card and gap to the end of `body`, so the order of the calls is the order on screen.
// The title stands above the card, not in it. The returned widget has margins but no spacing
// between rows, which is why the sections put in their own gaps with addSpacing.
QWidget* config_section(QVBoxLayout* body, const QString& title, int bottom_spacer) {
    QWidget* parent = body->parentWidget();
    body->addWidget(make_label(parent, title, 12, true, false));
    body->addSpacing(2);
    auto* card = new QFrame(parent);
    card->setProperty("role", "card");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget(card);
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(10, 8, 10, 8);
    inner_layout->setSpacing(0);
    card_layout->addWidget(inner);
    body->addWidget(card);
    body->addSpacing(bottom_spacer);
    return inner;
}

TrayConfigFormWidgets install_tray_config_form(QVBoxLayout* body, InterfaceTexts& texts,
                                               const TraySettings& cfg,
                                               const FormContext& context) {
    const LanguageInput language(cfg.language);
    // Must come before the builders, as each of them looks up its texts once, while it creates its
    // widgets. It changes the caller's object, not a copy.
    texts.set_language(language);
    // One JSON copy serves all the sections that show raw values, so they agree with each other.
    const TrayConfig stored = cfg.to_json();
    TrayConfigFormWidgets form;
    header_row(body, texts, context);
    interface_section(body, texts, form, language, stored, context);
    mtproto_section(body, texts, form, stored);
    dc_section(body, texts, form, cfg);
    cfproxy_section(body, texts, form, cfg, context);
    cfworker_section(body, texts, form, cfg, context);
    logs_section(body, texts, form, cfg, stored);
    updates_section(body, texts, form, cfg, context);
    link_section(body, texts, cfg);
    // Takes up the height left below the last card, which would otherwise be spread among the
    // sections.
    body->addStretch(1);
    // Only pointers are copied here. The widgets belong to their Qt parents, so the struct must
    // not be used once the window is deleted.
    return form;
}

QPushButton* install_tray_config_buttons(QWidget* footer, const InterfaceTexts& texts,
                                         std::function<void()> on_save,
                                         std::function<void()> on_cancel) {
    auto* layout = new QVBoxLayout(footer);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(0);
    auto* separator = new QFrame(footer);
    separator->setProperty("role", "separator");
    separator->setFixedHeight(1);
    layout->addWidget(separator);
    layout->addSpacing(10);
    QBoxLayout* row;
    QWidget* buttons = row_widget(footer, row, QBoxLayout::LeftToRight, 8);
    QPushButton* save =
        make_button(buttons, qt(texts, "button.save"), "primary", {0, 38}, 14, true);
    save->setObjectName("save");
    QPushButton* cancel =
        make_button(buttons, qt(texts, "button.cancel"), "secondary", {0, 38}, 14);
    cancel->setObjectName("cancel");
    attach_tooltip(save, qt(texts, "tip.save"));
    attach_tooltip(cancel, qt(texts, "tip.cancel"));
    // The callback moves into the connection and lives as long as the button, so whatever it
    // captures has to last that long too.
    QObject::connect(save, &QPushButton::clicked, save, std::move(on_save));
    QObject::connect(cancel, &QPushButton::clicked, cancel, std::move(on_cancel));
    // Equal stretches keep both buttons the same width, whatever the length of their translated
    // texts.
    row->addWidget(save, 1);
    row->addWidget(cancel, 1);
    layout->addWidget(buttons);
    return save;
}

}  // namespace quillmoor
