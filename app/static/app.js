// The client shell: start-up and sign-in, the API function, translation,
// navigation with permission gating, look settings, live events, the settings
// panels of access and clinic details. Loads last; starts the client.
//
// Hooks: renderAll, applyI18n and onSseEvent are declared in ui.js (the first
// script) and wrapped by the feature scripts that follow it. This file only
// defines the shell's own steps, shellRenderAll and shellApplyI18n, which the
// bases in ui.js call by name; it never reassigns the hooks, so every wrapper
// installed before it stays in the chain. MOD_I18N is merged into I18N below.
'use strict';

/* ------------------------------------------------------------------ state */
var TOKEN = '';
var ME = null;
var CLINIC = {};
var DOCTORS = [];
var PATIENTS = [];
var QUEUE = [];
var APPTS = [];
var INVENTORY = [];
var NOTIFS = [];
var CURRENT_VIEW = 'dashboard';
var VIEW_PICKS = 0;  // how many times a view was shown: tells whether staff moved on during start-up
var SETUP_STATE = null;
var APP_VERSION_TXT = '5.6';
var LANG = storeGet(localStorage, 'odonix_lang') === 'en' ? 'en' : 'ar';

function storeGet(store, key) { try { return store.getItem(key); } catch (e) { return null; } }
function storeSet(store, key, v) { try { store.setItem(key, v); } catch (e) { /* private mode */ } }
function storeDel(store, key) { try { store.removeItem(key); } catch (e) { /* private mode */ } }

/* ------------------------------------------------------------ translation */
var I18N = {
  ar: {
    tagline: 'نظام متكامل لإدارة عيادات الأسنان',
    about_desc: 'ملفات المرضى، المواعيد وقائمة الانتظار، العلاج والحسابات، المعمل والمخزن والمرتبات، ورسائل المرضى — كله على أجهزة العيادة ويشتغل من غير إنترنت.',
    version: 'الإصدار', build: 'البناء',
    login_title: 'تسجيل الدخول', username: 'اسم المستخدم', password: 'كلمة المرور', password2: 'تأكيد كلمة المرور',
    remember_me: 'تذكرني على هذا الجهاز', login_btn: 'دخول', msg_login_fail: 'اسم المستخدم أو كلمة المرور غلط',
    forgot_link: 'نسيت اسم المستخدم أو كلمة المرور؟', join_link: 'ربط الجهاز بشبكة العيادة',
    accounts_by_owner: 'الحسابات الجديدة ينشئها صاحب العيادة من داخل البرنامج (الإعدادات - المستخدمون)',
    reg_title: 'أهلاً بك! إنشاء حساب صاحب العيادة',
    reg_intro: 'ده أول تشغيل للبرنامج على الجهاز ده. الحساب اللي هتعمله دلوقتي هو حساب المالك وله كل الصلاحيات.',
    full_name: 'الاسم بالكامل', clinic_name_opt: 'اسم العيادة (اختياري)', reg_btn: 'إنشاء الحساب والدخول',
    reg_ok: 'تم إنشاء الحساب بنجاح — سجّل دخولك', pw_mismatch: 'كلمتين المرور مش متطابقين',
    rec_title: 'استرجاع الحساب', rec_intro: 'اكتب كود الاسترجاع اللي حفظته وقت إنشاء الحساب.', rec_code: 'كود الاسترجاع',
    rec_name: 'الاسم:', rec_user: 'اسم المستخدم:', rec_keep: 'احتفظ بكلمة المرور الحالية', rec_change: 'غيّر كلمة المرور',
    new_password: 'كلمة المرور الجديدة', rec_done: 'تم. ده كود الاسترجاع الجديد، والكود القديم مبقاش شغال:',
    next: 'التالي', back_to_login: 'رجوع لتسجيل الدخول', rec_finish: 'تسجيل الدخول',
    rc_title: 'كود الاسترجاع', rc_saved: 'حفظته في مكان آمن', copy: 'نسخ', copied: 'اتنسخ ✓',
    rc_warn: 'احفظ الكود ده في مكان آمن. هيظهر مرة واحدة بس، ومن غيره مش هتقدر تسترجع حسابك لو نسيت كلمة المرور.',
    rc_give: 'سلّم الكود ده للموظف بنفسك. هو اللي يحفظه، ومحدش غيره يشوفه.',
    my_recovery: 'كود الاسترجاع', my_recovery_q: 'اكتب كلمة المرور الحالية علشان تعمل كود استرجاع جديد. الكود القديم هيبطل.',
    current_password: 'كلمة المرور الحالية',
    server_down: 'مش قادر أوصل للبرنامج على الجهاز. بحاول تاني…', net_fail: 'مفيش اتصال بالبرنامج. اتأكد إنه شغال وجرّب تاني.',
    session_ended: 'انتهت الجلسة — سجّل دخولك تاني.',
    nav_dashboard: 'الرئيسية', nav_patients: 'المرضى', nav_appointments: 'المواعيد', nav_board: 'لوحة العيادة',
    nav_clinical: 'الاستقبال والكشف', nav_finance: 'الحسابات', nav_inventory: 'المخزن', nav_employees: 'الموظفين',
    nav_expenses: 'المصروفات', nav_salaries: 'المرتبات', nav_lab: 'المعمل', nav_cases: 'الحالات', nav_reports: 'التقارير',
    nav_whatsapp: 'واتساب', nav_wabot: 'بوت واتساب', nav_auto: 'الرسائل التلقائية', nav_crm: 'التسويق والعملاء',
    nav_settings: 'الإعدادات', nav_about: 'عن البرنامج', nav_team: 'محادثة الفريق', logout: 'تسجيل الخروج', logout_short: 'خروج',
    logout_q: 'عايز تسجّل خروج؟',
    sec_clinic: 'العيادة', sec_patients: 'المرضى والتواصل', sec_money: 'الحسابات', sec_ops: 'تشغيل العيادة', sec_insight: 'متابعة وإعدادات',
    hidden_items: 'عناصر مخفية ({n})', show_all: 'إظهار الكل', hide_item: 'إخفاء من القائمة', unhide_item: 'إظهار في القائمة',
    hn_done: 'اتخفى من القائمة. تقدر ترجّعه من "عناصر مخفية".',
    search_ph: 'ابحث عن مريض بالاسم أو التليفون أو رقم الملف', notifications: 'التنبيهات', no_notifs: 'مفيش تنبيهات دلوقتي',
    notif_waiting: 'مريض منتظر', notif_appts: 'موعد النهارده لسه جاي', notif_low: 'صنف في المخزن قرب يخلص',
    approvals: 'طلبات الموافقة', dark_mode: 'الوضع الليلي', design_btn: 'التصميم',
    access_denied: 'مش مسموح: صلاحيات حسابك متسمحش بالعملية دي', ap_sent: 'اتبعت طلب موافقة للمدير، وهيتنفذ أول ما يوافق',
    view_empty: 'مفيش بيانات هنا لسه.',
    hello: 'أهلاً، {u}', dash_queue: 'قائمة الانتظار النهارده', dash_appts: 'مواعيد النهارده', dash_mine: 'مرضاي النهارده',
    no_waiting: 'مفيش حد منتظر دلوقتي', no_appts_today: 'مفيش مواعيد النهارده',
    q_scheduled: 'مجدول', q_checked_in: 'وصل', q_waiting: 'في الانتظار', q_called: 'تمت المناداة',
    q_in_consultation: 'في الكشف', q_treatment: 'في العلاج', q_completed: 'اكتمل', q_cancelled: 'ملغي', q_no_show: 'لم يحضر',
    ap_book: 'حجز موعد', ap_save: 'احجز الموعد', ap_saved: 'اتحجز الموعد', ap_need: 'اختار المريض واكتب التاريخ والساعة',
    ap_list: 'المواعيد', ap_count: '{n} موعد', ap_day: 'يوم', ap_today: 'النهارده', ap_upcoming: 'كل المواعيد الجاية',
    ap_all_doctors: 'كل الدكاترة', ap_no_doctor: 'من غير دكتور', ap_none: 'مفيش مواعيد هنا', ap_confirmed: 'مؤكد',
    ap_details: 'تفاصيل الموعد', ap_mark_done: 'علّم إنه تم', ap_mark_cancelled: 'الغي الموعد', ap_status_saved: 'اتغيرت حالة الموعد',
    ap_gone: 'الموعد ده مبقاش موجود.', f_patient: 'المريض',
    qu_add_title: 'إضافة مريض لقائمة الانتظار', qu_add: 'أضف للانتظار', qu_added: 'اتضاف لقائمة الانتظار',
    qu_need_patient: 'اختار المريض الأول', qu_list: 'قائمة الانتظار النهارده', qu_none: 'مفيش حد في قائمة الانتظار النهارده',
    qu_min: '{n} دقيقة', qu_call: 'نادي', qu_start: 'ابدأ الكشف', qu_done: 'خلص', qu_more: 'حالة تانية…', qu_waited: 'من وقت الوصول',
    ap_print_day: 'اطبع القائمة', ap_print_title: 'مواعيد يوم {d}', ap_print_card: 'اطبع كارت الموعد', ap_card_title: 'كارت موعد',
    ap_card_note: 'من فضلك احضر قبل الميعاد بعشر دقايق، ولو هتعتذر كلمنا قبلها بيوم.',
    ap_arrived: 'وصل', ap_arrived_ok: '{n} اتضاف لقائمة الانتظار', pt_new_here: 'تسجيل مريض جديد من هنا', pt_new_short: 'جديد',
    role_owner: 'مالك العيادة', role_doctor: 'طبيب', role_receptionist: 'استقبال', role_accountant: 'محاسب',
    role_assistant: 'مساعد', role_branch_manager: 'مدير الفرع',
    set_clinic: 'بيانات العيادة', set_users: 'المستخدمون والصلاحيات', set_backup: 'النسخ الاحتياطي',
    set_online: 'الأونلاين والمزامنة', set_network: 'شبكة العيادة', set_audit: 'سجل العمليات', set_trash: 'سلة المحذوفات',
    clinic_ar: 'اسم العيادة (عربي)', clinic_en: 'اسم العيادة (إنجليزي)', lead_doctor: 'اسم الطبيب المسؤول',
    work_start: 'بداية المواعيد', work_end: 'نهاية المواعيد', open_24: 'مفتوح 24 ساعة',
    hours_order: 'ميعاد القفل لازم يكون بعد ميعاد الفتح', clinic_saved: 'اتحفظت بيانات العيادة',
    holidays: 'إجازات العيادة (مفيش حجز في الأيام دي)', holiday_add: 'إضافة إجازة', holiday_none: 'مفيش إجازات متسجلة',
    holiday_pick: 'اختار يوم الإجازة الأول', holiday_remove: 'شيل الإجازة دي',
    role: 'الوظيفة', add_user: 'إضافة مستخدم', user_added: 'اتضاف المستخدم', user_saved: 'اتحفظت بيانات المستخدم',
    th_user: 'المستخدم', th_role: 'الوظيفة', th_status: 'الحالة', th_last_login: 'آخر دخول', th_actions: '',
    active: 'شغال', inactive: 'موقوف', you: 'أنت', never: '—',
    act_edit: 'تعديل', act_perms: 'الصلاحيات', act_code: 'كود استرجاع جديد', act_deactivate: 'إيقاف', act_activate: 'تشغيل',
    act_delete: 'حذف', edit_user: 'تعديل المستخدم', new_password_opt: 'كلمة مرور جديدة (سيبها فاضية لو مش هتغيرها)',
    sec_change_note: 'تغيير اسم المستخدم أو الوظيفة أو كلمة المرور بيخرّج المستخدم من كل الأجهزة.',
    code_q: 'تعمل كود استرجاع جديد لـ {u}؟ الكود القديم هيبطل.', deact_q: 'توقف حساب {u}؟ مش هيقدر يدخل لحد ما تشغله تاني.',
    del_user_q: 'تحذف حساب {u}؟', user_deleted: 'اتحذف المستخدم',
    perms_title: 'صلاحيات {u}', perms_reset: 'رجّع صلاحيات الوظيفة', perms_saved: 'اتحفظت الصلاحيات',
    perms_default: 'من الوظيفة', perms_note: 'العلامة جنب الصلاحية معناها إنها من صلاحيات الوظيفة الأساسية.',
    perms_sensitive_q: 'الصلاحيات دي حساسة: {x}. متأكد إنك عايز تديها للمستخدم ده؟', grant: 'أيوه، إدّيله',
    pg_patients: 'المرضى', pg_appts: 'المواعيد والانتظار', pg_treat: 'العلاج والمعمل', pg_money: 'الفلوس',
    pg_staff: 'الموظفين والمرتبات', pg_clinic: 'العيادة', pg_msg: 'الرسائل والمزامنة', pg_sensitive: '⚠ صلاحيات حساسة خاصة بالمالك',
    perm_users_admin: 'إدارة المستخدمين', perm_patients_write: 'إضافة وتعديل المرضى', perm_patients_medical: 'عرض وتعديل التاريخ المرضي',
    perm_patients_delete: 'حذف مريض (أو طلب حذفه)', perm_appointments_write: 'حجز وتعديل المواعيد',
    perm_queue_write: 'قائمة الانتظار والاستقبال', perm_treatments_write: 'تسجيل وتعديل العلاج', perm_payments_write: 'تحصيل المدفوعات',
    perm_finance_read: 'عرض الحسابات والفواتير', perm_reports_read: 'التقارير', perm_attachments_write: 'رفع وحذف المرفقات والأشعة',
    perm_audit_read: 'سجل العمليات', perm_settings_write: 'إعدادات العيادة والغرف', perm_backup_admin: 'النسخ الاحتياطي والاسترجاع',
    perm_updates_admin: 'التحديثات', perm_trash_restore: 'سلة المحذوفات والاسترجاع منها', perm_inventory_write: 'المخزن',
    perm_employees_read: 'عرض الموظفين', perm_payroll_read: 'عرض المرتبات', perm_payroll_write: 'صرف وتعديل المرتبات',
    perm_clinical_read: 'شاشة الطبيب الإكلينيكية', perm_employees_write: 'إضافة وتعديل الموظفين', perm_expenses_write: 'تسجيل المصروفات',
    perm_whatsapp_send: 'إرسال واتساب للمرضى', perm_whatsapp_admin: 'إعدادات واتساب', perm_sync_admin: 'مزامنة الفروع',
    perm_crm: 'التسويق والعملاء', perm_lab: 'طلبات المعمل', perm_profit_read: 'صافي الربح ومكسب العيادة',
    audit_when: 'الوقت', audit_user: 'المستخدم', audit_action: 'العملية', audit_entity: 'على', audit_detail: 'التفاصيل',
    audit_empty: 'مفيش عمليات متسجلة', filter_ph: 'تصفية...', refresh: 'تحديث',
    trash_note: 'المرضى المحذوفين. أي حاجة بتتحذف بتروح هنا، وصاحب الصلاحية يقدر يرجعها.',
    trash_empty: 'سلة المحذوفات فاضية', restore: 'استرجاع', restored: 'اترجع من سلة المحذوفات', deleted_on: 'اتحذف يوم',
    th_name: 'الاسم', th_phone: 'التليفون', th_file: 'رقم الملف', no_users: 'مفيش مستخدمين',
    design_title: 'شكل البرنامج', dz_skin: 'الألوان', dz_presets: 'تصميمات جاهزة', dz_options: 'خيارات التصميم',
    dz_side: 'القائمة الجانبية', dz_corner: 'الحواف', dz_size: 'حجم الخط', dz_density: 'المسافات', dz_font: 'الخط',
    dz_nav: 'مكان القائمة', dz_cards: 'البطاقات', dz_btn: 'الأزرار', dz_table: 'الجداول', dz_home: 'الرئيسية',
    dzv_dark: 'غامقة', dzv_light: 'فاتحة', dzv_color: 'ملونة', dzv_round: 'دائرية', dzv_soft: 'ناعمة', dzv_square: 'حادة',
    dzv_md: 'عادي', dzv_sm: 'صغير', dzv_lg: 'كبير', dzv_xl: 'كبير جدًا', dzv_comfy: 'مريحة', dzv_compact: 'مضغوطة',
    dzv_default: 'الافتراضي', dzv_segoe: 'Segoe UI', dzv_tahoma: 'Tahoma', dzv_arial: 'Arial', dzv_majalla: 'Sakkal Majalla',
    dzv_simplified: 'Simplified Arabic', dzv_side: 'جانبية', dzv_top: 'فوق', dzv_icons: 'أيقونات بس', dzv_float: 'عائمة',
    dzv_flat: 'مسطحة', dzv_glass: 'زجاجية', dzv_rect: 'مستطيلة', dzv_pill: 'بيضاوية', dzv_outline: 'إطار بس',
    dzv_plain: 'عادية', dzv_striped: 'مخططة', dzv_grid: 'شبكة', dzv_banner: 'بالترحيب', dzv_nobanner: 'من غير ترحيب',
    skin_teal: 'تركواز', skin_ocean: 'محيط', skin_emerald: 'زمردي', skin_violet: 'بنفسجي', skin_rose: 'وردي',
    skin_sunset: 'غروب', skin_graphite: 'رمادي', skin_crimson: 'أحمر', skin_gold: 'ذهبي', skin_mint: 'نعناعي',
    pre_classic: 'كلاسيك', pre_dashboard: 'لوحة تحكم', pre_office: 'مكتبي', pre_iconbar: 'أيقونات', pre_calm: 'هادي',
    pre_big: 'خط كبير', pre_night: 'ليلي', pre_elegant: 'أنيق', dz_reset: 'رجوع للأصل'
  },
  en: {
    tagline: 'Dental clinic management',
    about_desc: 'Patient files, appointments and the waiting queue, treatments and money, lab, stock and salaries, and patient messages, all on the clinic\u2019s own computers, working offline.',
    version: 'Version', build: 'Build',
    login_title: 'Sign in', username: 'Username', password: 'Password', password2: 'Confirm password',
    remember_me: 'Remember Me', login_btn: 'Sign in', msg_login_fail: 'Invalid credentials',
    forgot_link: 'Forgot Username or Password?', join_link: 'Join the clinic network',
    accounts_by_owner: 'New accounts are created by the clinic owner from inside the program (Settings - Users)',
    reg_title: 'Welcome! Create the clinic owner\u2019s account',
    reg_intro: 'This is the first start of the program on this computer. The account you create now is the owner\u2019s and holds every permission.',
    full_name: 'Full name', clinic_name_opt: 'Clinic name (optional)', reg_btn: 'Create account and sign in',
    reg_ok: 'Account created successfully \u2014 please log in', pw_mismatch: 'Passwords do not match',
    rec_title: 'Recover your account', rec_intro: 'Type the recovery code you saved when the account was created.', rec_code: 'Recovery code',
    rec_name: 'Name:', rec_user: 'Username:', rec_keep: 'Keep my current password', rec_change: 'Change my password',
    new_password: 'New password', rec_done: 'Done. This is your new recovery code; the old code no longer works:',
    next: 'Next', back_to_login: 'Back to sign in', rec_finish: 'Sign in',
    rc_title: 'Recovery code', rc_saved: 'I saved it somewhere safe', copy: 'Copy', copied: 'Copied \u2713',
    rc_warn: 'Keep this code somewhere safe. It is shown only once, and without it you cannot recover the account if the password is forgotten.',
    rc_give: 'Hand this code to the employee yourself. Only they should keep it.',
    my_recovery: 'Recovery code', my_recovery_q: 'Enter your current password to make a new recovery code. The old code will stop working.',
    current_password: 'Current password',
    server_down: 'Cannot reach the Odonix server on this computer. Retrying\u2026', net_fail: 'No connection to the Odonix server. Make sure it is running and try again.',
    session_ended: 'Your session has ended \u2014 please sign in again.',
    nav_dashboard: 'Dashboard', nav_patients: 'Patients', nav_appointments: 'Appointments', nav_board: 'Clinic board',
    nav_clinical: 'Reception & exam', nav_finance: 'Accounts', nav_inventory: 'Inventory', nav_employees: 'Staff',
    nav_expenses: 'Expenses', nav_salaries: 'Salaries', nav_lab: 'Lab', nav_cases: 'Cases', nav_reports: 'Reports',
    nav_whatsapp: 'WhatsApp', nav_wabot: 'WhatsApp bot', nav_auto: 'Auto messages', nav_crm: 'Marketing / CRM',
    nav_settings: 'Settings', nav_about: 'About', nav_team: 'Team chat', logout: 'Log out', logout_short: 'Log out',
    logout_q: 'Log out now?',
    sec_clinic: 'CLINIC', sec_patients: 'PATIENTS', sec_money: 'MONEY', sec_ops: 'CLINIC OPS', sec_insight: 'INSIGHT',
    hidden_items: 'HIDDEN ITEMS ({n})', show_all: 'Show all', hide_item: 'Hide from the menu', unhide_item: 'Show in the menu',
    hn_done: 'Hidden from the menu. Bring it back from "Hidden items".',
    search_ph: 'Search a patient by name, phone or file number', notifications: 'Notifications', no_notifs: 'No notifications right now',
    notif_waiting: 'patients waiting', notif_appts: 'appointments still to come today', notif_low: 'stock items running low',
    approvals: 'Approval requests', dark_mode: 'Dark mode', design_btn: 'DESIGN',
    access_denied: 'Access denied: your role is not allowed to do this', ap_sent: 'Sent to a manager for approval; it will be done once approved',
    view_empty: 'Nothing here yet.',
    hello: 'Hello, {u}', dash_queue: 'Today\u2019s waiting list', dash_appts: 'Today\u2019s appointments', dash_mine: 'My patients today',
    no_waiting: 'Nobody is waiting right now', no_appts_today: 'No appointments today',
    q_scheduled: 'Scheduled', q_checked_in: 'Checked In', q_waiting: 'Waiting', q_called: 'Called',
    q_in_consultation: 'In Consultation', q_treatment: 'Treatment In Progress', q_completed: 'Completed', q_cancelled: 'Cancelled', q_no_show: 'No Show',
    ap_book: 'Book an appointment', ap_save: 'Book', ap_saved: 'Appointment booked', ap_need: 'Choose the patient and enter the date and time',
    ap_list: 'Appointments', ap_count: '{n} appointments', ap_day: 'Day', ap_today: 'Today', ap_upcoming: 'All upcoming',
    ap_all_doctors: 'All doctors', ap_no_doctor: 'No doctor', ap_none: 'No appointments here', ap_confirmed: 'Confirmed',
    ap_details: 'Appointment', ap_mark_done: 'Mark done', ap_mark_cancelled: 'Cancel appointment', ap_status_saved: 'Appointment status changed',
    ap_gone: 'This appointment no longer exists.', f_patient: 'Patient',
    qu_add_title: 'Add a patient to the waiting list', qu_add: 'Add to the queue', qu_added: 'Added to the waiting list',
    qu_need_patient: 'Choose the patient first', qu_list: 'Today\u2019s waiting list', qu_none: 'Nobody is on today\u2019s waiting list',
    qu_min: '{n} min', qu_call: 'Call', qu_start: 'Start', qu_done: 'Done', qu_more: 'Other status\u2026', qu_waited: 'Since arrival',
    ap_print_day: 'Print the list', ap_print_title: 'Appointments of {d}', ap_print_card: 'Print appointment card', ap_card_title: 'Appointment card',
    ap_card_note: 'Please arrive ten minutes early, and call us a day before if you cannot come.',
    ap_arrived: 'Arrived', ap_arrived_ok: '{n} is now on the waiting list', pt_new_here: 'Register a new patient from here', pt_new_short: 'New',
    role_owner: 'Owner', role_doctor: 'Doctor', role_receptionist: 'Reception', role_accountant: 'Accountant',
    role_assistant: 'Assistant', role_branch_manager: 'Branch manager',
    set_clinic: 'Clinic details', set_users: 'Users & permissions', set_backup: 'Backups',
    set_online: 'Online & sync', set_network: 'Clinic network', set_audit: 'Audit log', set_trash: 'Trash',
    clinic_ar: 'Clinic name (Arabic)', clinic_en: 'Clinic name (English)', lead_doctor: 'Lead doctor',
    work_start: 'Opening time', work_end: 'Closing time', open_24: 'Open 24 hours',
    hours_order: 'Closing time must be after opening time', clinic_saved: 'Clinic details saved',
    holidays: 'Clinic holidays (no bookings on these days)', holiday_add: 'Add holiday', holiday_none: 'No holidays set',
    holiday_pick: 'Pick the holiday\u2019s date first', holiday_remove: 'Remove this holiday',
    role: 'Role', add_user: 'Add user', user_added: 'User added', user_saved: 'User saved',
    th_user: 'User', th_role: 'Role', th_status: 'Status', th_last_login: 'Last sign-in', th_actions: '',
    active: 'Active', inactive: 'Inactive', you: 'You', never: '\u2014',
    act_edit: 'Edit', act_perms: 'Permissions', act_code: 'New recovery code', act_deactivate: 'Deactivate', act_activate: 'Activate',
    act_delete: 'Delete', edit_user: 'Edit user', new_password_opt: 'New password (leave empty to keep it)',
    sec_change_note: 'Changing the username, role or password signs the user out everywhere.',
    code_q: 'Make a new recovery code for {u}? The old code stops working.', deact_q: 'Deactivate {u}? They cannot sign in until activated again.',
    del_user_q: 'Delete the account of {u}?', user_deleted: 'User deleted',
    perms_title: 'Permissions of {u}', perms_reset: 'Reset to the role\u2019s permissions', perms_saved: 'Permissions saved',
    perms_default: 'role', perms_note: 'Marked permissions come with the user\u2019s role.',
    perms_sensitive_q: 'These permissions are sensitive: {x}. Grant them to this user?', grant: 'Yes, grant',
    pg_patients: 'Patients', pg_appts: 'Appointments & queue', pg_treat: 'Treatment & lab', pg_money: 'Money',
    pg_staff: 'Staff & payroll', pg_clinic: 'Clinic', pg_msg: 'Messaging & sync', pg_sensitive: '\u26a0 Sensitive owner permissions',
    perm_users_admin: 'User management', perm_patients_write: 'Add and edit patients', perm_patients_medical: 'View and edit medical history',
    perm_patients_delete: 'Delete a patient (or request it)', perm_appointments_write: 'Book and edit appointments',
    perm_queue_write: 'Waiting list and reception', perm_treatments_write: 'Record and edit treatments', perm_payments_write: 'Collect payments',
    perm_finance_read: 'View accounts and invoices', perm_reports_read: 'Reports', perm_attachments_write: 'Upload and delete attachments / X-rays',
    perm_audit_read: 'Audit log', perm_settings_write: 'Clinic settings and rooms', perm_backup_admin: 'Backup and restore',
    perm_updates_admin: 'Updates', perm_trash_restore: 'Trash and restoring from it', perm_inventory_write: 'Inventory',
    perm_employees_read: 'View staff', perm_payroll_read: 'View salaries', perm_payroll_write: 'Pay and edit salaries',
    perm_clinical_read: 'Doctor\u2019s clinical screen', perm_employees_write: 'Add and edit staff', perm_expenses_write: 'Record expenses',
    perm_whatsapp_send: 'Send WhatsApp to patients', perm_whatsapp_admin: 'WhatsApp settings', perm_sync_admin: 'Branch sync',
    perm_crm: 'Marketing / CRM', perm_lab: 'Lab orders', perm_profit_read: 'Net profit / clinic earnings',
    audit_when: 'When', audit_user: 'User', audit_action: 'Action', audit_entity: 'On', audit_detail: 'Detail',
    audit_empty: 'No actions recorded', filter_ph: 'Filter...', refresh: 'Refresh',
    trash_note: 'Deleted patients. Whatever is deleted lands here, and a user with the right can bring it back.',
    trash_empty: 'The trash is empty', restore: 'Restore', restored: 'Restored from the trash', deleted_on: 'Deleted on',
    th_name: 'Name', th_phone: 'Phone', th_file: 'File no.', no_users: 'No users',
    design_title: 'Look of the program', dz_skin: 'Colours', dz_presets: 'Ready designs', dz_options: 'Design options',
    dz_side: 'Side menu', dz_corner: 'Corners', dz_size: 'Text size', dz_density: 'Spacing', dz_font: 'Font',
    dz_nav: 'Menu position', dz_cards: 'Cards', dz_btn: 'Buttons', dz_table: 'Tables', dz_home: 'Dashboard',
    dzv_dark: 'Dark', dzv_light: 'Light', dzv_color: 'Coloured', dzv_round: 'Round', dzv_soft: 'Soft', dzv_square: 'Square',
    dzv_md: 'Normal', dzv_sm: 'Small', dzv_lg: 'Large', dzv_xl: 'Extra large', dzv_comfy: 'Comfortable', dzv_compact: 'Compact',
    dzv_default: 'Default', dzv_segoe: 'Segoe UI', dzv_tahoma: 'Tahoma', dzv_arial: 'Arial', dzv_majalla: 'Sakkal Majalla',
    dzv_simplified: 'Simplified Arabic', dzv_side: 'Side', dzv_top: 'Top', dzv_icons: 'Icons only', dzv_float: 'Floating',
    dzv_flat: 'Flat', dzv_glass: 'Glass', dzv_rect: 'Rectangular', dzv_pill: 'Pill', dzv_outline: 'Outline',
    dzv_plain: 'Plain', dzv_striped: 'Striped', dzv_grid: 'Grid', dzv_banner: 'With banner', dzv_nobanner: 'No banner',
    skin_teal: 'Teal', skin_ocean: 'Ocean', skin_emerald: 'Emerald', skin_violet: 'Violet', skin_rose: 'Rose',
    skin_sunset: 'Sunset', skin_graphite: 'Graphite', skin_crimson: 'Crimson', skin_gold: 'Gold', skin_mint: 'Mint',
    pre_classic: 'Classic', pre_dashboard: 'Dashboard', pre_office: 'Office', pre_iconbar: 'Icon bar', pre_calm: 'Calm',
    pre_big: 'Big text', pre_night: 'Night', pre_elegant: 'Elegant', dz_reset: 'Back to default'
  }
};
// feature scripts' keys
['ar', 'en'].forEach(function (l) { Object.assign(I18N[l], MOD_I18N[l] || {}); });

// The text of a key in the current language, else Arabic, else the key.
function t(key) {
  var d = I18N[LANG];
  if (d && Object.prototype.hasOwnProperty.call(d, key)) return d[key];
  if (Object.prototype.hasOwnProperty.call(I18N.ar, key)) return I18N.ar[key];
  return key;
}

// Server messages are English. The first matching pattern of this table gives
// the text in the current language: Arabic, and plain English words for the
// English client. A refusal of a booking names the other booking by its
// patient, doctor and time (from the book the screen holds), never by its id.
function otherBooking(msg, lang) {
  var m = /\(appointment #(\d+)\)/.exec(msg);
  var a = m && typeof APPTS !== 'undefined' ? APPTS.find(function (x) { return String(x.id) === m[1]; }) : null;
  if (!a) return '';
  var d = a.doctor_id != null && a.doctor_id !== '' ? doctorName(a.doctor_id) : '';
  var when = fmtTime12(a.time, lang);
  if (lang === 'en') return ': ' + (a.patient_name || '') + (d ? ' with ' + d : '') + ' at ' + when;
  return ': ' + (a.patient_name || '') + (d ? ' مع ' + d : '') + ' الساعة ' + when;
}
var TR_ERR = [
  [/^appointment outside working hours \(([^)-]*)-([^)]*)\)/, function (m, lang) {
    var a = fmtTime12(m[1], lang) || m[1], b = fmtTime12(m[2] === '24:00' ? '00:00' : m[2], lang) || m[2];
    return lang === 'en'
      ? 'The appointment is outside working hours (' + a + ' \u2013 ' + b + '). Change the time, or change the working hours in the clinic settings.'
      : 'الموعد خارج مواعيد العمل (' + a + ' – ' + b + '). غيّر الساعة، أو عدّل مواعيد العمل من إعدادات العيادة.';
  }],
  [/^appointment conflict: doctor already booked/, function (m, lang, msg) {
    return (lang === 'en' ? 'The doctor already has another appointment at that time' : 'الدكتور عنده موعد تاني في نفس الوقت') +
      otherBooking(msg, lang) + '.';
  }],
  [/^appointment conflict: chair already booked/, function (m, lang, msg) {
    return (lang === 'en' ? 'The chair is already booked at that time' : 'الكرسي محجوز في نفس الوقت') + otherBooking(msg, lang) + '.';
  }],
  ['clinic holiday', 'اليوم ده إجازة للعيادة.', 'That day is a clinic holiday; nothing can be booked.'],
  ['invalid appointment duration', 'مدة الموعد غير صحيحة.', 'The length of the appointment is not valid.'],
  ['patient not found', 'المريض غير موجود.', 'This patient was not found; the file may have been deleted.'],
  ['cost cannot be negative', 'التكلفة مينفعش تكون بالسالب.', 'The cost cannot be negative.'],
  ['cost cannot be less than what was already paid', 'التكلفة مينفعش تبقى أقل من اللي المريض دفعه.', 'The cost cannot be less than what the patient already paid.'],
  ['payment exceeds treatment cost', 'المبلغ أكبر من تكلفة العلاج.', 'The amount is more than the cost of the treatment.'],
  ['amount must be positive', 'المبلغ لازم يكون أكبر من صفر.', 'The amount must be more than zero.'],
  ['permission denied', 'حسابك مش مسموحله بالعملية دي.', 'Your account is not allowed to do this.'],
  ['name required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the name (and the amount).'],
  ['title and positive amount required', 'اكتب الاسم/البيان والمبلغ.', 'Enter the description and the amount.'],
  ['username exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['username already exists', 'اسم المستخدم ده مستخدم قبل كده.', 'This username is already taken.'],
  ['this month is already paid', 'مرتب الشهر ده اتصرف قبل كده.', 'This month\u2019s salary was already paid.'],
  ['already paid', 'القسط ده مدفوع.', 'This installment is already paid.'],
  ['file type not allowed', 'نوع الملف غير مسموح (صور، PDF، أشعة DICOM فقط).', 'This kind of file is not allowed (images, PDF and DICOM X-rays only).'],
  ['file too large', 'الملف كبير (الحد الأقصى 15 ميجا).', 'The file is too large (15 MB at most).'],
  ['server error', 'حصل خطأ في البرنامج، جرّب تاني.', 'Something went wrong in the program; please try again.'],
  // messages of the sign-in, recovery and user screens
  ['invalid credentials', 'اسم المستخدم أو كلمة المرور غلط', 'Invalid credentials'],
  [/^too many failed login attempts - try again in (\d+) seconds/, function (m, lang) {
    return lang === 'en' ? 'Too many failed sign-ins. Try again in ' + m[1] + ' seconds.' : 'محاولات دخول غلط كتير. جرّب تاني بعد ' + m[1] + ' ثانية.';
  }],
  ['too many recovery attempts', 'محاولات استرجاع كتير. جرّب تاني بعد شوية.', 'Too many recovery attempts. Try again later.'],
  ['too many registration attempts', 'محاولات كتير. جرّب تاني بعد شوية.', 'Too many attempts. Try again later.'],
  ['invalid recovery code', 'كود الاسترجاع غلط.', 'This recovery code is not right.'],
  ['recovery session expired', 'انتهى وقت الاسترجاع — ابدأ من الأول.', 'The recovery took too long; start again.'],
  ['recovery already in progress', 'الاسترجاع شغال من شاشة تانية.', 'A recovery is already running on another screen.'],
  ['account not available', 'الحساب ده مش متاح.', 'This account is not available.'],
  ['passwords do not match', 'كلمتين المرور مش متطابقين', 'Passwords do not match'],
  ['password must be at least 6 characters', 'كلمة المرور لازم تكون 6 حروف على الأقل.', 'The password needs at least 6 characters.'],
  ['username at least 3 characters', 'اسم المستخدم لازم يكون 3 حروف على الأقل.', 'The username needs at least 3 characters.'],
  ['all fields are required', 'املأ كل الخانات.', 'Fill in every field.'],
  ['invalid user data', 'بيانات المستخدم مش صحيحة.', 'The user\u2019s details are not valid.'],
  ['current password is wrong', 'كلمة المرور الحالية غلط.', 'The current password is wrong.'],
  ['only the owner can manage owner accounts', 'حسابات المالك يديرها المالك بس.', 'Only the owner manages owner accounts.'],
  ['only the owner can change permissions', 'المالك بس هو اللي يغير الصلاحيات.', 'Only the owner changes permissions.'],
  ['cannot demote or deactivate your own owner account', 'مينفعش توقف حسابك أو تغير وظيفتك وأنت المالك.', 'As the owner you cannot deactivate your own account or change its role.'],
  ['cannot delete yourself', 'مينفعش تحذف حسابك.', 'You cannot delete your own account.'],
  ['the owner always has every permission', 'المالك معاه كل الصلاحيات دايمًا.', 'The owner always has every permission.'],
  ['registration is disabled', 'إنشاء الحسابات من هنا مقفول — صاحب العيادة بيعمل الحسابات من الإعدادات.', 'Accounts are not created here; the clinic owner creates them in Settings.'],
  ['this online server needs the setup link', 'السيرفر ده محتاج رابط الإعداد (?setup=...) علشان تعمل حساب المالك.', 'This server needs its setup link (?setup=...) to create the owner\u2019s account.'],
  ['working hours must look like 09:00', 'مواعيد العمل لازم تكون زي 09:00.', 'Working hours must look like 09:00.'],
  ['lang must be ar or en', 'اللغة لازم تكون عربي أو إنجليزي.', 'The language must be Arabic or English.'],
  ['login required', 'لازم تسجل دخول.', 'Please sign in.'],
  ['user not found', 'المستخدم مش موجود.', 'This user was not found.'],
  // appointments and the waiting queue
  ['invalid doctor', 'اختيار الدكتور مش صحيح.', 'The chosen doctor is not valid.'],
  ['bad status', 'الحالة دي مش صحيحة.', 'This status is not valid.'],
  ['not found', 'الحاجة دي مش موجودة، ممكن تكون اتحذفت.', 'This no longer exists; it may have been deleted.'],
  ['invalid date', 'التاريخ مش صحيح.', 'The date is not valid.'],
  ['invalid time', 'الساعة مش صحيحة.', 'The time is not valid.']
];
function trErr(msg, lang) {
  msg = String(msg == null ? '' : msg);
  lang = (lang || LANG) === 'en' ? 'en' : 'ar';
  for (var i = 0; i < TR_ERR.length; i++) {
    var p = TR_ERR[i][0], out = TR_ERR[i][1];
    if (p instanceof RegExp) {
      var m = p.exec(msg);
      if (m) return out(m, lang, msg);
    } else if (msg.indexOf(p) === 0) {
      return lang === 'en' ? TR_ERR[i][2] || msg : out;
    }
  }
  return msg;
}

/* -------------------------------------------------------------- helpers */
function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
function money(n) {
  var v = Number(n);
  if (!isFinite(v)) v = 0;
  return v.toLocaleString('en-US', { minimumFractionDigits: 0, maximumFractionDigits: 2 });
}
function fmtD(s) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(s || ''));
  return m ? m[3] + '/' + m[2] + '/' + m[1] : String(s || '');
}
function todayStr() {
  var d = new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}
function fmtTs(ts) {
  if (!ts) return t('never');
  var d = new Date(ts * 1000);
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + fmtTime12(pad2(d.getHours()) + ':' + pad2(d.getMinutes()), LANG);
}
// A moment inside a page: isolated as a whole, in the page's reading order.
function tsHtml(ts) { return '<bdi class="ts">' + esc(fmtTs(ts)) + '</bdi>'; }
function $(id) { return document.getElementById(id); }
// The first letter of a name, past a doctor's title.
function initialOf(name) {
  var n = String(name || '').trim().replace(DR_TITLE, '').trim();
  return (n[0] || '?').toUpperCase();
}
function roleName(r) { return t('role_' + r) === 'role_' + r ? r : t('role_' + r); }

var MSG_TIMER = null;
function showMsg(text, kind) {
  var el = $('msg');
  el.textContent = text;
  el.className = kind || '';
  el.hidden = false;
  clearTimeout(MSG_TIMER);
  MSG_TIMER = setTimeout(function () { el.hidden = true; }, 4000);
}

/* ------------------------------------------------------------------ API */
function ApiError(message, status, data) {
  var e = new Error(message);
  e.status = status;
  e.data = data;
  return e;
}

// Every screen calls the server through this. Throws a readable message.
async function api(path, method, body) {
  method = method || 'GET';
  var headers = { 'Content-Type': 'application/json' };
  if (TOKEN) headers.Authorization = 'Bearer ' + TOKEN;
  var opts = { method: method, headers: headers };
  if (body !== undefined) opts.body = JSON.stringify(body);
  var res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw ApiError(t('net_fail'), 0, null);
  }
  var text = await res.text();
  var data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
  if (res.status === 202 && data && data.pending) {
    showMsg('\u231B ' + (data.message ? trErr(data.message) : t('ap_sent')), 'pending');
    setTimeout(function () { if (typeof loadApprovals === 'function') loadApprovals(); }, 300);
    return data;
  }
  if (!res.ok) {
    var err = data && typeof data === 'object' && data.error ? String(data.error) : '';
    if (res.status === 401 && ME && path.indexOf('/api/auth/') !== 0) sessionEnded();
    // a refusal by permission reads as such; other 403s (a wrong current
    // password, owner-only actions) keep their own message
    if (res.status === 403 && (!err || err.indexOf('permission denied') === 0)) throw ApiError(t('access_denied'), 403, data);
    throw ApiError(err ? trErr(err) : 'HTTP ' + res.status, res.status, data);
  }
  return data;
}

// Optional reads: a resource this server does not offer is asked for once only.
var UNSERVED = {};
async function quietGet(path, member) {
  var res = path.split('?')[0];
  // a resource of a screen not built yet is not asked for at all
  if (!API_READY[res.split('/')[2]]) return null;
  if (UNSERVED[res]) return null;
  try {
    var r = await api(path);
    return r ? r[member] : null;
  } catch (e) {
    if (e.status === 404 && e.data && e.data.error === 'unknown endpoint') UNSERVED[res] = true;
    return null;
  }
}

/* ------------------------------------------------------------ permissions */
var ROLES = ['owner', 'doctor', 'receptionist', 'accountant', 'assistant', 'branch_manager'];
// Display-only names the server never checks; they follow the role alone.
var PERM_MAP = {
  approve: ['owner', 'branch_manager'],
  'patients.delete.final': ['owner', 'doctor', 'branch_manager']
};
// Role defaults, used only when the server sent no permission list.
var ROLE_DEFAULTS = {
  'users.admin': [], 'patients.write': ['branch_manager', 'receptionist', 'doctor'],
  'patients.medical': ['branch_manager', 'doctor'], 'patients.delete': ['branch_manager', 'receptionist', 'doctor'],
  'appointments.write': ['branch_manager', 'receptionist', 'doctor'],
  'queue.write': ['assistant', 'branch_manager', 'receptionist', 'doctor'], 'treatments.write': ['branch_manager', 'doctor'],
  'payments.write': ['accountant', 'receptionist', 'branch_manager'], 'finance.read': ['accountant', 'receptionist', 'branch_manager'],
  'reports.read': ['accountant', 'branch_manager'], 'attachments.write': ['branch_manager', 'receptionist', 'doctor'],
  'audit.read': ['branch_manager'], 'settings.write': ['branch_manager'], 'backup.admin': [], 'updates.admin': [],
  'trash.restore': ['branch_manager'], 'inventory.write': ['accountant', 'assistant', 'branch_manager', 'receptionist', 'doctor'],
  'employees.read': ['accountant', 'branch_manager'], 'payroll.read': ['accountant', 'branch_manager'],
  'payroll.write': ['accountant', 'branch_manager'], 'clinical.read': ['branch_manager', 'doctor'],
  'employees.write': ['branch_manager'], 'expenses.write': ['accountant', 'receptionist', 'branch_manager'],
  'whatsapp.send': ['branch_manager', 'receptionist', 'doctor'], 'whatsapp.admin': ['branch_manager'],
  'sync.admin': ['branch_manager'], crm: ['branch_manager'], lab: ['assistant', 'branch_manager', 'receptionist', 'doctor'],
  'profit.read': ['accountant', 'branch_manager']
};
// The owner's tick-list groups.
var PERM_GROUPS = [
  ['pg_patients', ['patients.write', 'patients.medical', 'patients.delete', 'attachments.write', 'trash.restore']],
  ['pg_appts', ['appointments.write', 'queue.write']],
  ['pg_treat', ['treatments.write', 'clinical.read', 'lab']],
  ['pg_money', ['payments.write', 'finance.read', 'expenses.write', 'reports.read', 'profit.read']],
  ['pg_staff', ['employees.read', 'employees.write', 'payroll.read', 'payroll.write']],
  ['pg_clinic', ['settings.write', 'inventory.write', 'audit.read', 'crm']],
  ['pg_msg', ['whatsapp.send', 'whatsapp.admin', 'sync.admin']],
  ['pg_sensitive', ['users.admin', 'updates.admin', 'backup.admin']]
];
function permLabel(p) { return t('perm_' + p.replace(/\./g, '_')); }

function hasPerm(p) {
  if (!ME) return false;
  if (PERM_MAP[p]) return PERM_MAP[p].indexOf(ME.role) >= 0;
  if (ME.role === 'owner') return true;
  if (Array.isArray(ME.perms)) return ME.perms.indexOf(p) >= 0;
  return (ROLE_DEFAULTS[p] || []).indexOf(ME.role) >= 0;
}

var NAV_PERM = {
  dashboard: null, board: 'appointments.write', appointments: 'appointments.write', patients: 'patients.write',
  clinical: 'queue.write', finance: 'finance.read', expenses: 'finance.read', inventory: 'inventory.write', lab: 'lab',
  employees: 'employees.read', salaries: 'payroll.read', reports: 'reports.read', whatsapp: 'whatsapp.send', crm: 'crm',
  auto: 'whatsapp.admin', settings: ['settings.write', 'users.admin', 'backup.admin', 'audit.read', 'trash.restore', 'sync.admin'],
  cases: ['reports.read', 'clinical.read'], navWaBot: 'whatsapp.admin'
};
function navAllowed(key) {
  if (key === 'detail' || key === 'about') return true;
  if (!VIEWS_READY[key === 'navWaBot' ? 'wabot' : key]) return false;
  var p = NAV_PERM[key];
  if (p === undefined || p === null) return true;
  if (Array.isArray(p)) return p.some(hasPerm);
  return hasPerm(p);
}

/* ------------------------------------------------------------ navigation */
var NAV_SECTIONS = [
  ['sec_clinic', ['dashboard', 'board', 'appointments', 'patients', 'clinical']],
  ['sec_patients', ['cases', 'crm', 'whatsapp', 'navWaBot', 'auto']],
  ['sec_money', ['finance', 'expenses', 'salaries']],
  ['sec_ops', ['inventory', 'lab', 'employees']],
  ['sec_insight', ['reports', 'settings', '_hidden']]
];
var NAV_NO_EYE = { dashboard: true, settings: true };
var HIDDEN_OPEN = false;

function navKey(el) { return el.id || el.getAttribute('data-view'); }
function hiddenNav() {
  try {
    var v = JSON.parse(storeGet(localStorage, 'odonix_hidden_nav') || '[]');
    return Array.isArray(v) ? v.filter(function (k) { return typeof k === 'string'; }) : [];
  } catch (e) { return []; }
}
function setHiddenNav(list) { storeSet(localStorage, 'odonix_hidden_nav', JSON.stringify(list)); }
function menuItems() {
  return Array.prototype.slice.call(document.querySelectorAll(
    '#navItems .nav-item, #navSections .nav-row > .nav-item:not(.nav-hidden-item)'));
}

var NAV_TIMER = null;
var NAV_LANG = '';
function scheduleNav() {
  clearTimeout(NAV_TIMER);
  NAV_TIMER = setTimeout(renderNav, 60);
}

// Places every menu item under its section, with its eye button; hides what
// the user may not open or chose to hide; adds the hidden-items entry.
function renderNav() {
  NAV_LANG = LANG;
  var box = $('navSections');
  var focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement : null;
  var items = {};
  menuItems().forEach(function (el) { items[navKey(el)] = el; });
  var hidden = hiddenNav();
  var placed = {};
  var frag = document.createDocumentFragment();
  var hiddenVisible = hidden.filter(function (k) { return items[k] && navAllowed(k) && !NAV_NO_EYE[k]; });
  var sections = NAV_SECTIONS.map(function (s) { return [s[0], s[1].slice()]; });
  var rest = Object.keys(items).filter(function (k) {
    return !NAV_SECTIONS.some(function (s) { return s[1].indexOf(k) >= 0; });
  });
  if (rest.length) sections.push(['', rest]);
  sections.forEach(function (sec) {
    var div = document.createElement('div');
    div.className = 'nav-sec';
    var title = document.createElement('div');
    title.className = 'nav-sec-title';
    title.textContent = sec[0] ? t(sec[0]) : '';
    div.appendChild(title);
    var anyVisible = false;
    sec[1].forEach(function (k) {
      if (k === '_hidden') {
        if (!hiddenVisible.length) return;
        anyVisible = true;
        div.appendChild(hiddenEntry(hiddenVisible, items));
        return;
      }
      var el = items[k];
      if (!el || placed[k]) return;
      placed[k] = true;
      var row = el.parentNode && el.parentNode.classList && el.parentNode.classList.contains('nav-row') ? el.parentNode : null;
      if (!row) {
        row = document.createElement('div');
        row.className = 'nav-row';
        row.appendChild(el);
      }
      var eye = row.querySelector('.nav-eye');
      if (!NAV_NO_EYE[k] && !eye) {
        eye = document.createElement('button');
        eye.type = 'button';
        eye.className = 'nav-eye';
        eye.setAttribute('data-hide', k);
        eye.innerHTML = '<svg class="ic"><use href="#i-eyeoff"/></svg>';
        row.appendChild(eye);
      }
      if (eye) { eye.title = t('hide_item'); eye.setAttribute('aria-label', t('hide_item') + ': ' + el.textContent.trim()); }
      el.title = el.textContent.trim();
      var show = navAllowed(k) && hidden.indexOf(k) < 0;
      row.hidden = !show;
      row.classList.toggle('active', el.getAttribute('data-view') === CURRENT_VIEW && !(k === 'navWaBot'));
      if (show) anyVisible = true;
      div.appendChild(row);
    });
    title.hidden = !anyVisible || !sec[0];
    frag.appendChild(div);
  });
  box.textContent = '';
  box.appendChild(frag);
  if (focused && focused.isConnected) focused.focus();
  document.querySelectorAll('.nav-fixed[data-view]').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-view') === CURRENT_VIEW);
  });
}

function hiddenEntry(keys, items) {
  var wrap = document.createElement('div');
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'nav-item nav-hidden-btn';
  btn.setAttribute('data-act', 'hidden-toggle');
  btn.setAttribute('aria-expanded', String(HIDDEN_OPEN));
  btn.innerHTML = '<svg class="ic"><use href="#i-eyeoff"/></svg><span></span>';
  btn.querySelector('span').textContent = t('hidden_items').replace('{n}', keys.length);
  btn.title = btn.textContent;
  wrap.appendChild(btn);
  if (HIDDEN_OPEN) {
    var list = document.createElement('div');
    list.className = 'nav-hidden-list';
    keys.forEach(function (k) {
      var row = document.createElement('div');
      row.className = 'nav-row';
      var open = document.createElement('button');
      open.type = 'button';
      open.className = 'nav-item nav-hidden-item';
      open.setAttribute('data-open-hidden', items[k].getAttribute('data-view'));
      open.textContent = items[k].textContent.trim();
      var eye = document.createElement('button');
      eye.type = 'button';
      eye.className = 'nav-eye';
      eye.style.opacity = '.8';
      eye.setAttribute('data-unhide', k);
      eye.title = t('unhide_item');
      eye.setAttribute('aria-label', t('unhide_item') + ': ' + open.textContent);
      eye.innerHTML = '<svg class="ic"><use href="#i-eye"/></svg>';
      row.appendChild(open);
      row.appendChild(eye);
      list.appendChild(row);
    });
    if (keys.length > 1) {
      var all = document.createElement('button');
      all.type = 'button';
      all.className = 'nav-item nav-hidden-item';
      all.setAttribute('data-unhide', '*');
      all.textContent = t('show_all');
      list.appendChild(all);
    }
    wrap.appendChild(list);
  }
  return wrap;
}

function hideNavItem(key) {
  var h = hiddenNav();
  if (h.indexOf(key) < 0) h.push(key);
  setHiddenNav(h);
  var el = menuItems().find(function (x) { return navKey(x) === key; });
  if (el && el.getAttribute('data-view') === CURRENT_VIEW) showView('dashboard');
  showMsg(t('hn_done'), 'ok');
  renderNav();
}
function unhideNavItem(key) {
  setHiddenNav(key === '*' ? [] : hiddenNav().filter(function (k) { return k !== key; }));
  renderNav();
}

new MutationObserver(function (recs) {
  if (recs.some(function (r) { return r.addedNodes.length > 0; })) scheduleNav();
}).observe($('navItems'), { childList: true });

function applyRoleNav() {
  $('clinicalSearch').hidden = !hasPerm('clinical.read');
  document.querySelector('.top-search').hidden = !navAllowed('patients');
  // shown by the approvals script to those who decide or have sent requests
  if (typeof apBadge === 'function') apBadge(); else $('approvalsBtn').hidden = true;
  scheduleNav();
}

function showView(v) {
  if (!$('view-' + v)) v = 'dashboard';
  if (v !== 'detail' && !navAllowed(v)) v = 'dashboard';
  var prev = CURRENT_VIEW;
  CURRENT_VIEW = v;
  VIEW_PICKS++;
  document.querySelectorAll('#content > .view').forEach(function (s) { s.classList.toggle('active', s.id === 'view-' + v); });
  document.querySelectorAll('#navSections .nav-row').forEach(function (r) {
    var b = r.querySelector('.nav-item');
    r.classList.toggle('active', !!b && b.id !== 'navWaBot' && b.getAttribute('data-view') === v && !b.classList.contains('nav-hidden-item'));
  });
  document.querySelectorAll('.nav-fixed[data-view]').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-view') === v); });
  if (v === 'settings' && prev !== 'settings') openSettings();
  if (prev !== v) $('content').scrollTop = 0;
  renderAll();
}

/* ------------------------------------------------------------- rendering */
// View renderers; feature scripts define the functions named here.
var VIEW_RENDER = {
  dashboard: 'renderDashboard', patients: 'renderPatients', detail: 'renderDetail', appointments: 'renderAppointments',
  clinical: 'renderClinical', finance: 'renderFinance', inventory: 'renderInventory', employees: 'renderEmployees',
  reports: 'renderReports', settings: 'renderSettings', whatsapp: 'renderWhatsApp', about: 'renderAbout'
};

function shellRenderAll() {
  if (!ME) return;
  applyI18n();
  $('clinicName').textContent = CLINIC.clinic || t('default_clinic');
  $('clinicNameEn').textContent = CLINIC.clinic_en || '';
  var fn = window[VIEW_RENDER[CURRENT_VIEW]];
  if (typeof fn === 'function') {
    try { fn(); } catch (e) { console.warn('render ' + CURRENT_VIEW, e); }
  }
  if (CURRENT_VIEW === 'detail' && typeof waDetailHook === 'function') {
    try { waDetailHook(typeof CUR_PATIENT !== 'undefined' ? CUR_PATIENT : null); } catch (e) { console.warn(e); }
  }
  computeNotifs();
}

function shellApplyI18n() {
  var root = document.documentElement;
  root.lang = LANG;
  root.dir = LANG === 'en' ? 'ltr' : 'rtl';
  document.querySelectorAll('[data-i18n]').forEach(function (el) { el.textContent = t(el.getAttribute('data-i18n')); });
  document.querySelectorAll('[data-i18n-ph]').forEach(function (el) { el.placeholder = t(el.getAttribute('data-i18n-ph')); });
  document.querySelectorAll('[data-i18n-title]').forEach(function (el) {
    el.title = t(el.getAttribute('data-i18n-title'));
    el.setAttribute('aria-label', el.title);
  });
  document.querySelectorAll('.lang-btn').forEach(function (b) { b.textContent = LANG === 'en' ? 'عربي' : 'English'; });
  document.querySelectorAll('select[data-opts]').forEach(function (sel) {
    var list = OPT_LISTS[sel.getAttribute('data-opts')];
    if (!list || (sel._list === list && sel._lang === LANG)) return;
    sel._list = list;
    sel._lang = LANG;
    var keep = sel.value;
    var def = sel.getAttribute('data-default');
    // the default option carries "selected", so a form reset returns to it
    sel.innerHTML = list.map(function (o) {
      return '<option value="' + esc(o[0]) + '"' + (o[0] === def ? ' selected' : '') + '>' + esc(t(o[1])) + '</option>';
    }).join('');
    if (list.some(function (o) { return o[0] === keep; })) sel.value = keep;
  });
  // pickers are refilled when their list or the language changed
  document.querySelectorAll('select[data-doctors]').forEach(function (sel) {
    if (sel._list === DOCTORS && sel._lang === LANG) return;
    sel._list = DOCTORS;
    sel._lang = LANG;
    var keep = sel.value;
    sel.innerHTML = '<option value="">—</option>' + DOCTORS.map(function (d) {
      return '<option value="' + d.id + '">' + esc(d.full_name || d.username) + '</option>';
    }).join('');
    sel.value = keep;
  });
  document.querySelectorAll('select[data-patients]').forEach(function (sel) {
    if (sel._list === PATIENTS && sel._lang === LANG) return;
    sel._list = PATIENTS;
    sel._lang = LANG;
    var keep = sel.value;
    sel.innerHTML = '<option value="">—</option>' + PATIENTS.map(function (p) {
      return '<option value="' + p.id + '">' + esc(p.name) + (p.phone ? ' — ' + esc(p.phone) : '') + '</option>';
    }).join('');
    sel.value = keep;
  });
  document.querySelectorAll('.view-body').forEach(function (el) { el.setAttribute('data-empty', t('view_empty')); });
  if (ME) {
    $('userRole').textContent = roleName(ME.role);
    // the menu is regrouped when its texts change, not on every render
    if (NAV_LANG !== LANG) scheduleNav();
  }
}

function renderDashboard() {
  var name = ME.full_name || ME.username;
  // the name keeps its own direction inside a greeting of the other language
  $('dashHello').innerHTML = esc(t('hello')).replace('{u}', '<bdi>' + esc(name) + '</bdi>');
  try {
    $('dashDate').textContent = new Intl.DateTimeFormat(LANG === 'en' ? 'en-GB' : 'ar-EG-u-nu-latn',
      { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(new Date());
  } catch (e) { $('dashDate').textContent = fmtD(todayStr()); }
  var tiles = [['patients', 'i-users'], ['appointments', 'i-cal'], ['clinical', 'i-pulse'], ['finance', 'i-wallet'],
    ['lab', 'i-flask'], ['reports', 'i-chart'], ['whatsapp', 'i-msg'], ['settings', 'i-sliders']];
  $('dashTiles').innerHTML = tiles.filter(function (x) { return navAllowed(x[0]); }).map(function (x) {
    return '<button type="button" class="tile" data-view="' + x[0] + '"><svg class="ic"><use href="#' + x[1] + '"/></svg><span>' +
      esc(t('nav_' + x[0])) + '</span></button>';
  }).join('');
  renderDashboardPanels();
}

/* --------------------------------------------- appointments and the waiting queue */
// The booking form with the list of a day's (or every coming) appointment, the
// appointment pop-up, the day's waiting queue of the clinical view, and the
// dashboard's two lists. The server owns every rule; the screens only choose
// what to show and send.

var QUEUE_STATUSES = ['scheduled', 'checked_in', 'waiting', 'called', 'in_consultation', 'treatment', 'completed', 'cancelled', 'no_show'];
var QUEUE_OPEN = QUEUE_STATUSES.slice(0, 6);
// The bell counts only the patients still waiting to be seen.
var ACTIVE_QUEUE = ['waiting', 'called', 'checked_in'];
var APPT_CHIP = { upcoming: 'acc', done: 'ok', cancelled: 'off', no_show: 'warn' };
var QUEUE_CHIP = {
  scheduled: '', checked_in: 'warn', waiting: 'warn', called: 'acc', in_consultation: 'acc', treatment: 'acc',
  completed: 'ok', cancelled: 'off', no_show: 'off'
};

// The one-click step of a queue entry's flow, or null when it has none.
function queueNext(status) {
  if (status === 'waiting' || status === 'checked_in') return { act: 'qu_call', to: 'called' };
  if (status === 'called') return { act: 'qu_start', to: 'in_consultation' };
  if (status === 'in_consultation' || status === 'treatment') return { act: 'qu_done', to: 'completed' };
  return null;
}
// What the status menu offers: every status but the current one and the button's.
function queueOthers(status) {
  var next = queueNext(status);
  return QUEUE_STATUSES.filter(function (s) { return s !== status && !(next && next.to === s); });
}
// Whole minutes since arrival; null without an arrival time. A closed visit
// counts to its closing time (doneAt), so its minutes stop moving.
function waitMinutes(arrivedAt, nowSec, doneAt) {
  var a = Number(arrivedAt);
  if (!a || !isFinite(a)) return null;
  var end = Number(doneAt) > 0 ? Number(doneAt) : nowSec;
  return Math.max(0, Math.floor((end - a) / 60));
}
function queueMinutes(q, nowSec) {
  return waitMinutes(q.arrived_at, nowSec, QUEUE_OPEN.indexOf(q.status) < 0 ? q.done_at || q.called_at : 0);
}
function waitText(q, nowSec) {
  var n = queueMinutes(q, nowSec);
  return n === null ? '' : t('qu_min').replace('{n}', n);
}

function apptOrder(a, b) {
  return String(a.date).localeCompare(String(b.date)) || String(a.time || '').localeCompare(String(b.time || '')) || a.id - b.id;
}
// The appointments list: one day, or everything still to come from today on;
// one doctor, those without a doctor ("none") or all; in date and time order.
function apptsShown(list, f, today) {
  return list.filter(function (a) {
    if (f.mode === 'upcoming') {
      if (a.status !== 'upcoming' || String(a.date) < today) return false;
    } else if (a.date !== f.day) {
      return false;
    }
    if (f.doctor === 'none') return a.doctor_id == null || a.doctor_id === '';
    if (f.doctor) return String(a.doctor_id) === String(f.doctor);
    return true;
  }).sort(apptOrder);
}

function doctorName(id) {
  if (id == null || id === '') return '\u2014';
  var d = DOCTORS.find(function (x) { return String(x.id) === String(id); });
  return d ? d.full_name || d.username : '#' + id;
}
function statusLabel(prefix, s) { var k = prefix + s; return t(k) === k ? String(s || '') : t(k); }
function apptChip(a) {
  var h = '<span class="chip ' + (APPT_CHIP[a.status] || '') + '" data-status="' + esc(a.status) + '">' + esc(statusLabel('st_', a.status)) + '</span>';
  if (a.status === 'upcoming' && Number(a.confirmed)) {
    h += ' <span class="chip ok appt-confirmed">\u2713 ' + esc(t('ap_confirmed')) + '</span>';
  }
  return h;
}
function queueChip(s) {
  return '<span class="chip ' + (QUEUE_CHIP[s] || '') + '" data-status="' + esc(s) + '">' + esc(statusLabel('q_', s)) + '</span>';
}
// Today's queue entry of a patient that is still open, if any.
function openQueueEntry(patientId) {
  return QUEUE.find(function (q) { return String(q.patient_id) === String(patientId) && QUEUE_OPEN.indexOf(q.status) >= 0; });
}
// One click puts the patient of today's appointment into the waiting queue.
function arriveHtml(a) {
  if (a.date !== todayStr() || a.status !== 'upcoming' || !hasPerm('queue.write')) return '';
  var q = openQueueEntry(a.patient_id);
  if (q) return '<span class="chip ok arrived" data-arrived="' + esc(a.id) + '">\u2713 ' + esc(statusLabel('q_', q.status)) + '</span>';
  return '<button type="button" class="btn small primary arrive-btn" data-arrive="' + esc(a.id) + '">' + esc(t('ap_arrived')) + '</button>';
}
async function markArrived(id, btn) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a || openQueueEntry(a.patient_id)) return;
  if (btn) btn.disabled = true;
  try {
    var r = await api('/api/queue', 'POST', {
      patient_id: Number(a.patient_id), doctor_id: a.doctor_id == null || a.doctor_id === '' ? null : Number(a.doctor_id),
      reason: a.reason || '', status: 'waiting', chair: a.chair || ''
    });
    if (!(r && r.pending)) showMsg(t('ap_arrived_ok').replace('{n}', a.patient_name || ''), 'ok');
    await loadQueue();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  refreshQueueViews();
  if (CURRENT_VIEW === 'appointments') drawApptList();
}
// A free text in a table cell: two lines at most, the whole text on hover.
function clipHtml(text) {
  var v = String(text == null ? '' : text);
  return v ? '<span class="clip" dir="auto" title="' + esc(v) + '">' + esc(v) + '</span>' : '';
}
function smallIcon(name) { return '<svg class="ic sm"><use href="#' + name + '"/></svg>'; }
// A patient picker with a button that registers a new patient on the spot.
function pickWithNew(id) {
  var h = '<span class="pick-row"><select name="patient_id" id="' + id + '" data-patients></select>';
  if (hasPerm('patients.write')) {
    h += '<button type="button" class="btn ghost small" data-new-patient="' + id + '" title="' + esc(t('pt_new_here')) + '" aria-label="' +
      esc(t('pt_new_here')) + '">' + smallIcon('i-plus') + '<span data-i18n="pt_new_short">' + esc(t('pt_new_short')) + '</span></button>';
  }
  return h + '</span>';
}
// A chair as shown: its room's name once the rooms are known, else the stored text.
function chairName(c) { return typeof roomLabelOf === 'function' ? roomLabelOf(c) : String(c == null ? '' : c); }
function formField(label, inner) {
  return '<label class="fld"><span data-i18n="' + label + '">' + esc(t(label)) + '</span>' + inner + '</label>';
}

/* dashboard */
function renderDashboardPanels() {
  var open = QUEUE.filter(function (q) { return QUEUE_OPEN.indexOf(q.status) >= 0; });
  $('dashQueue').innerHTML = open.length ? '<ul class="mini-list">' + open.map(function (q) {
    return '<li data-qid="' + esc(q.id) + '"><span dir="auto">' + esc(q.patient_name || '') + '</span>' + queueChip(q.status) + '</li>';
  }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_waiting')) + '</div>';
  var today = todayStr();
  var appts = APPTS.filter(function (a) { return a.date === today; }).sort(apptOrder);
  $('dashAppts').innerHTML = appts.length ? '<ul class="mini-list">' + appts.map(function (a) {
    return '<li data-aid="' + esc(a.id) + '"><button type="button" class="link mini-name" data-appt-open="' + esc(a.id) + '" dir="auto">' +
      esc(a.patient_name || '') + '</button><span class="mini-end">' + timeHtml(a.time, LANG) +
      apptChip(a) + arriveHtml(a) + '</span></li>';
  }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_appts_today')) + '</div>';
  var mine = ME && ME.role === 'doctor';
  $('dashDoctorCard').hidden = !mine;
  if (mine) {
    var my = QUEUE.filter(function (q) { return ACTIVE_QUEUE.indexOf(q.status) >= 0 && String(q.doctor_id) === String(ME.id); });
    $('dashDoctor').innerHTML = my.length ? '<ul class="mini-list">' + my.map(function (q) {
      return '<li><span dir="auto">' + esc(q.patient_name || '') + '</span>' + queueChip(q.status) + '</li>';
    }).join('') + '</ul>' : '<div class="list-empty">' + esc(t('no_waiting')) + '</div>';
  }
  syncApptDialog();
}

/* appointments view */
var APPT_F = { mode: 'day', day: '', doctor: '' };

function buildAppointmentsView() {
  var h = '<div class="card"><h3 data-i18n="ap_book">' + esc(t('ap_book')) + '</h3>' +
    '<form id="apptForm" class="form-grid four" novalidate>' +
    formField('f_patient', pickWithNew('apptPatient')) +
    formField('f_doctor', '<select name="doctor_id" id="apptDoctor" data-doctors></select>') +
    formField('f_date', '<input type="date" name="date" id="apptDate" data-today value="' + todayStr() + '">') +
    formField('f_time', '<input type="time" name="time" id="apptTime">') +
    formField('f_chair', '<input name="chair" id="apptChair" dir="auto">') +
    formField('f_reason', '<input name="reason" id="apptReason" data-sugg="reason" dir="auto">') +
    formField('f_status', '<select name="status" id="apptStatus" data-opts="appt_status" data-default="upcoming"></select>') + '<span></span>' +
    '<div class="btn-row wide"><button type="submit" class="btn primary" id="apptSave">' + smallIcon('i-plus') +
    '<span data-i18n="ap_save">' + esc(t('ap_save')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="apptForm" data-i18n="cancel">' + esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="ap_list">' + esc(t('ap_list')) + '</span> <span class="chip" id="apptCount"></span></h3>' +
    '<label class="pt-day"><span data-i18n="ap_day">' + esc(t('ap_day')) + '</span><input type="date" id="apptDay"></label>' +
    '<button type="button" class="btn ghost small" data-appt-range="today" data-i18n="ap_today">' + esc(t('ap_today')) + '</button>' +
    '<button type="button" class="btn ghost small" data-appt-range="upcoming" data-i18n="ap_upcoming">' + esc(t('ap_upcoming')) + '</button>' +
    '<select id="apptDoctorFilter" class="narrow" data-native></select>' +
    '<button type="button" class="btn ghost small" data-appt-print><svg class="ic sm"><use href="#i-print"/></svg>' +
    '<span data-i18n="ap_print_day">' + esc(t('ap_print_day')) + '</span></button></div>' +
    '<div class="tbl-wrap"><table class="tbl appt-tbl" id="apptTable"></table></div></div>';
  $('appointmentsBody').innerHTML = h;
  $('apptForm').addEventListener('submit', bookAppt);
  applyI18n();
}

function renderAppointments() {
  if (!$('apptForm')) buildAppointmentsView();
  drawApptList();
}

function drawApptList() {
  var table = $('apptTable');
  if (!table) return;
  var today = todayStr();
  if (APPT_F.mode === 'day' && !APPT_F.day) APPT_F.day = today;
  var sel = $('apptDoctorFilter');
  if (sel._list !== DOCTORS || sel._lang !== LANG) {
    sel._list = DOCTORS;
    sel._lang = LANG;
    sel.innerHTML = '<option value="">' + esc(t('ap_all_doctors')) + '</option><option value="none">' + esc(t('ap_no_doctor')) + '</option>' +
      DOCTORS.map(function (d) { return '<option value="' + esc(d.id) + '">' + esc(d.full_name || d.username) + '</option>'; }).join('');
    sel.value = APPT_F.doctor;
    if (sel.value !== APPT_F.doctor) APPT_F.doctor = sel.value = '';
    sel.setAttribute('aria-label', t('f_doctor'));
  }
  var dayBox = $('apptDay');
  var want = APPT_F.mode === 'day' ? APPT_F.day : '';
  if (dayBox.value !== want) dayBox.value = want;
  document.querySelectorAll('#appointmentsBody [data-appt-range]').forEach(function (b) {
    var r = b.getAttribute('data-appt-range');
    b.setAttribute('aria-pressed', String(r === 'upcoming' ? APPT_F.mode === 'upcoming' : APPT_F.mode === 'day' && APPT_F.day === today));
  });
  var list = apptsShown(APPTS, APPT_F, today);
  var many = APPT_F.mode === 'upcoming';
  $('apptCount').textContent = t('ap_count').replace('{n}', list.length);
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var cols = many ? 7 : 6;
  table.innerHTML = '<thead><tr>' + (many ? th('f_date') : '') + th('f_time') + th('f_patient') + th('f_doctor') + th('f_chair') +
    th('f_reason') + th('f_status') + '</tr></thead><tbody>' + (list.map(function (a) {
    return '<tr class="appt-row" data-appt-open="' + esc(a.id) + '">' +
      (many ? '<td><span class="ltr">' + esc(fmtD(a.date)) + '</span></td>' : '') +
      '<td>' + timeHtml(a.time, LANG) + '</td>' +
      '<td><button type="button" class="link pt-name" data-appt-open="' + esc(a.id) + '" dir="auto">' + esc(a.patient_name || '') + '</button></td>' +
      '<td>' + esc(doctorName(a.doctor_id)) + '</td><td dir="auto">' + esc(chairName(a.chair)) + '</td><td>' + clipHtml(a.reason) + '</td>' +
      '<td><span class="st-cell">' + apptChip(a) + arriveHtml(a) + '</span></td></tr>';
  }).join('') || '<tr><td colspan="' + cols + '" class="empty">' + esc(t('ap_none')) + '</td></tr>') + '</tbody>';
  syncApptDialog();
}

// Sends the form's seven fields; no duration, so the server's default applies.
async function bookAppt(e) {
  e.preventDefault();
  var f = $('apptForm');
  var el = f.elements;
  var body = {
    patient_id: el.patient_id.value ? Number(el.patient_id.value) : null,
    doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
    date: el.date.value,
    time: el.time.value,
    reason: el.reason.value.trim(),
    chair: el.chair.value.trim(),
    status: el.status.value || 'upcoming'
  };
  if (!body.patient_id || !body.date || !body.time) { showMsg(t('ap_need'), 'err'); return; }
  var btn = $('apptSave');
  btn.disabled = true;
  try {
    var r = await api('/api/appointments', 'POST', body);
    if (!(r && r.pending)) showMsg(t('ap_saved'), 'ok');
    // the next booking is usually for the same doctor
    var doc = el.doctor_id.value;
    cancelForm(f);
    el.doctor_id.value = doc;
    // the list moves to the booked day so the new row is in view
    if (APPT_F.mode === 'day') APPT_F.day = body.date;
    await loadAppts();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}

DEL_NAMES.appointments = function (id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) return null;
  return { text: t('del_appt').replace('{n}', a.patient_name || '').replace('{d}', fmtD(a.date)).replace('{t}', fmtTime12(a.time, LANG) || '\u2014'), trash: false };
};
DEL_NAMES.queue = function (id) {
  var q = QUEUE.find(function (x) { return String(x.id) === String(id); });
  if (!q) return null;
  return { text: t('del_queue').replace('{n}', q.patient_name || ''), trash: false, yes: t('act_remove_yes') };
};

/* printouts: the day's list (as filtered on the screen) and an appointment card */
function printApptDay() {
  var list = apptsShown(APPTS, APPT_F, todayStr());
  var title = APPT_F.mode === 'upcoming' ? t('ap_upcoming') : t('ap_print_title').replace('{d}', fmtD(APPT_F.day));
  var who = APPT_F.doctor === 'none' ? t('ap_no_doctor') : APPT_F.doctor ? doctorName(APPT_F.doctor) : t('ap_all_doctors');
  var many = APPT_F.mode === 'upcoming';
  var th = function (k) { return '<th>' + esc(t(k)) + '</th>'; };
  var html = '<h2>' + esc(title) + ' \u2014 ' + esc(who) + '</h2><table><thead><tr><th>#</th>' + (many ? th('f_date') : '') + th('f_time') +
    th('f_patient') + th('th_phone') + th('f_doctor') + th('f_chair') + th('f_reason') + th('f_status') + '</tr></thead><tbody>' +
    (list.map(function (a, i) {
      var p = PATIENTS.find(function (x) { return String(x.id) === String(a.patient_id); });
      return '<tr><td>' + (i + 1) + '</td>' + (many ? '<td>' + esc(fmtD(a.date)) + '</td>' : '') + '<td>' + timeHtml(a.time, LANG) + '</td><td>' +
        esc(a.patient_name || '') + '</td><td dir="ltr">' + esc(p ? p.phone || '' : '') + '</td><td>' + esc(doctorName(a.doctor_id)) +
        '</td><td>' + esc(chairName(a.chair)) + '</td><td>' + esc(a.reason || '') + '</td><td>' + esc(statusLabel('st_', a.status)) + '</td></tr>';
    }).join('') || '<tr><td colspan="9">' + esc(t('ap_none')) + '</td></tr>') + '</tbody></table><p>' +
    esc(t('ap_count').replace('{n}', list.length)) + '</p>';
  return odonixPrint(html);
}
function printApptCard(id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) return null;
  var row = function (k, v) { return '<tr><th>' + esc(t(k)) + '</th><td>' + v + '</td></tr>'; };
  var html = '<h2>' + esc(t('ap_card_title')) + '</h2><table>' + row('f_patient', esc(a.patient_name || '')) +
    row('f_date', esc(fmtD(a.date))) + row('f_time', timeHtml(a.time, LANG)) + row('f_doctor', esc(doctorName(a.doctor_id))) +
    (a.chair ? row('f_chair', esc(chairName(a.chair))) : '') + (a.reason ? row('f_reason', esc(a.reason)) : '') + '</table>' +
    '<p>' + esc(t('ap_card_note')) + '</p>';
  return odonixPrint(html);
}

/* the appointment pop-up */
var APPT_OPEN = null;

function openAppt(id) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) { showMsg(t('ap_gone'), 'err'); return; }
  APPT_OPEN = String(a.id);
  drawApptDialog(a);
  var d = $('apptDialog');
  if (!d.open) d.showModal();
}

function drawApptDialog(a) {
  var d = $('apptDialog');
  d.dir = document.documentElement.dir;
  var item = function (label, value) { return '<dt>' + esc(t(label)) + '</dt><dd>' + value + '</dd>'; };
  var btn = function (act, cls, ic, label, off) {
    return '<button type="button" class="btn ' + cls + '" data-appt-act="' + act + '"' + (off ? ' disabled' : '') + '>' + smallIcon(ic) + esc(t(label)) + '</button>';
  };
  var acts = '';
  if (hasPerm('appointments.write')) {
    acts = btn('done', 'primary', 'i-check', 'ap_mark_done', a.status === 'done') +
      btn('cancelled', 'ghost', 'i-x', 'ap_mark_cancelled', a.status === 'cancelled') +
      btn('edit', 'ghost', 'i-edit', 'act_edit') + btn('card', 'ghost', 'i-print', 'ap_print_card') +
      '<button type="button" class="btn danger" data-xdel="appointments:' + esc(a.id) + '">' + smallIcon('i-trash') + esc(t('act_delete')) + '</button>';
  }
  d.innerHTML = '<div class="dlg-head"><h2>' + esc(t('ap_details')) + '</h2>' + apptChip(a) + '</div><dl class="appt-dl">' +
    item('f_patient', '<bdi>' + esc(a.patient_name || '') + '</bdi>') +
    item('f_date', '<span class="ltr">' + esc(fmtD(a.date)) + '</span>') +
    item('f_time', timeHtml(a.time, LANG)) +
    item('f_doctor', esc(doctorName(a.doctor_id))) +
    item('f_chair', '<span dir="auto">' + esc(chairName(a.chair) || '\u2014') + '</span>') +
    item('f_reason', '<span dir="auto">' + esc(a.reason || '\u2014') + '</span>') +
    '</dl><div class="dlg-err" role="alert"></div><div class="dlg-foot">' + acts + btn('close', 'ghost', 'i-x', 'close') + '</div>';
}

// Keeps an open pop-up in step with the list; it closes when its appointment is gone.
function syncApptDialog() {
  var d = $('apptDialog');
  if (!d.open || !APPT_OPEN) return;
  var a = APPTS.find(function (x) { return String(x.id) === APPT_OPEN; });
  if (!a) { d.close(); return; }
  var f = document.activeElement && d.contains(document.activeElement) ? document.activeElement.getAttribute('data-appt-act') : null;
  drawApptDialog(a);
  var back = f && d.querySelector('[data-appt-act="' + f + '"]');
  if (back) back.focus();
}

async function apptAction(act) {
  var id = APPT_OPEN;
  var d = $('apptDialog');
  if (!id) return;
  if (act === 'close') { d.close(); return; }
  if (act === 'edit') { d.close(); editEntity('appointments', id); return; }
  if (act === 'card') { printApptCard(id); return; }
  var btns = d.querySelectorAll('button');
  btns.forEach(function (b) { b.disabled = true; });
  try {
    // a status change sends the status alone
    var r = await api('/api/appointments/' + encodeURIComponent(id), 'PUT', { status: act });
    d.close();
    if (!(r && r.pending)) showMsg(t('ap_status_saved'), 'ok');
    await loadAppts();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
    var a = APPTS.find(function (x) { return String(x.id) === id; });
    if (a) drawApptDialog(a);
    d.querySelector('.dlg-err').textContent = ex.message;
  }
}

$('apptDialog').addEventListener('close', function () { APPT_OPEN = null; });
$('apptDialog').addEventListener('mousedown', function (e) {
  var d = $('apptDialog');
  if (e.target !== d) return;
  var r = d.getBoundingClientRect();
  if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) d.close();
});

/* the waiting queue (clinical view) */
function buildClinicalView() {
  var h = '<div class="card" id="queueAddCard"><h3 data-i18n="qu_add_title">' + esc(t('qu_add_title')) + '</h3>' +
    '<form id="queueForm" class="form-grid four" novalidate>' +
    formField('f_patient', pickWithNew('queuePatient')) +
    formField('f_doctor', '<select name="doctor_id" id="queueDoctor" data-doctors></select>') +
    formField('f_reason', '<input name="reason" id="queueReason" data-sugg="reason" dir="auto">') +
    formField('f_chair', '<input name="chair" id="queueChair" dir="auto">') +
    '<div class="btn-row wide"><button type="submit" class="btn primary" id="queueAdd">' + smallIcon('i-plus') +
    '<span data-i18n="qu_add">' + esc(t('qu_add')) + '</span></button>' +
    '<button type="button" class="btn ghost" data-cancel="queueForm" data-i18n="cancel">' + esc(t('cancel')) + '</button></div></form></div>' +
    '<div class="card"><div class="panel-head"><h3><span data-i18n="qu_list">' + esc(t('qu_list')) + '</span> <span class="chip" id="queueCount"></span></h3></div>' +
    '<div class="tbl-wrap"><table class="tbl q-tbl" id="queueTable"></table></div></div>';
  $('clinicalBody').innerHTML = h;
  $('queueForm').addEventListener('submit', addToQueue);
  applyI18n();
}

function renderClinical() {
  if (!$('queueTable')) buildClinicalView();
  $('queueAddCard').hidden = !hasPerm('queue.write');
  drawQueue();
  startQueueClock();
}

function queueActs(q) {
  var next = queueNext(q.status);
  var h = next ? '<button type="button" class="btn small primary" data-q-set="' + esc(q.id) + '" data-to="' + next.to + '">' +
    esc(t(next.act)) + '</button>' : '';
  h += '<select class="q-more" data-native data-q-status="' + esc(q.id) + '" aria-label="' + esc(t('qu_more')) + '">' +
    '<option value="">' + esc(t('qu_more')) + '</option>' + queueOthers(q.status).map(function (s) {
      return '<option value="' + s + '">' + esc(statusLabel('q_', s)) + '</option>';
    }).join('') + '</select>';
  return h + '<button type="button" class="btn small danger" data-xdel="queue:' + esc(q.id) + '" title="' + esc(t('act_delete')) +
    '" aria-label="' + esc(t('act_delete')) + '">' + smallIcon('i-trash') + '</button>';
}

function drawQueue() {
  var table = $('queueTable');
  if (!table) return;
  var can = hasPerm('queue.write');
  var now = Date.now() / 1000;
  var list = QUEUE.slice().sort(function (a, b) { return (Number(a.arrived_at) || 0) - (Number(b.arrived_at) || 0) || a.id - b.id; });
  $('queueCount').textContent = String(list.filter(function (q) { return QUEUE_OPEN.indexOf(q.status) >= 0; }).length);
  var th = function (k) { return '<th>' + (k ? esc(t(k)) : '') + '</th>'; };
  table.innerHTML = '<thead><tr><th>#</th>' + th('f_patient') + th('th_file') + th('th_phone') + th('f_doctor') + th('f_reason') +
    th('f_status') + th('qu_waited') + (can ? th('') : '') + '</tr></thead><tbody>' + (list.map(function (q, i) {
    var closed = QUEUE_OPEN.indexOf(q.status) < 0;
    return '<tr data-qid="' + esc(q.id) + '"' + (closed ? ' class="q-closed"' : '') + '><td class="q-num">' + (i + 1) + '</td>' +
      '<td><b dir="auto">' + esc(q.patient_name || '') + '</b></td>' +
      '<td><span class="ltr">' + esc(q.patient_file_no || '') + '</span></td>' +
      '<td><span class="ltr">' + esc(q.patient_phone || '') + '</span></td>' +
      '<td><bdi>' + esc(doctorName(q.doctor_id)) + '</bdi>' + (q.chair ? ' <span class="muted">\u00b7 <bdi>' + esc(chairName(q.chair)) + '</bdi></span>' : '') + '</td>' +
      '<td>' + clipHtml(q.reason) + '</td><td>' + queueChip(q.status) + '</td>' +
      '<td><span class="q-min" data-q-min="' + esc(q.id) + '">' + esc(waitText(q, now)) + '</span></td>' +
      (can ? '<td><div class="acts">' + queueActs(q) + '</div></td>' : '') + '</tr>';
  }).join('') || '<tr><td colspan="' + (can ? 9 : 8) + '" class="empty">' + esc(t('qu_none')) + '</td></tr>') + '</tbody>';
}

// The minutes column moves on every minute while the view is open.
var QUEUE_CLOCK = null;
function startQueueClock() {
  if (QUEUE_CLOCK) return;
  QUEUE_CLOCK = setInterval(function () {
    if (CURRENT_VIEW !== 'clinical' || !ME) { clearInterval(QUEUE_CLOCK); QUEUE_CLOCK = null; return; }
    var now = Date.now() / 1000;
    document.querySelectorAll('#queueTable [data-q-min]').forEach(function (el) {
      var q = QUEUE.find(function (x) { return String(x.id) === el.getAttribute('data-q-min'); });
      if (q) el.textContent = waitText(q, now);
    });
  }, 60000);
}

function refreshQueueViews() {
  computeNotifs();
  if (CURRENT_VIEW === 'dashboard') renderDashboardPanels();
  if (CURRENT_VIEW === 'clinical') drawQueue();
  if (CURRENT_VIEW === 'appointments') drawApptList();
}

async function addToQueue(e) {
  e.preventDefault();
  var f = $('queueForm');
  var el = f.elements;
  if (!el.patient_id.value) { showMsg(t('qu_need_patient'), 'err'); return; }
  var body = {
    patient_id: Number(el.patient_id.value),
    doctor_id: el.doctor_id.value ? Number(el.doctor_id.value) : null,
    reason: el.reason.value.trim(),
    status: 'waiting',
    chair: el.chair.value.trim()
  };
  var btn = $('queueAdd');
  btn.disabled = true;
  try {
    var r = await api('/api/queue', 'POST', body);
    if (!(r && r.pending)) showMsg(t('qu_added'), 'ok');
    cancelForm(f);
    await loadQueue();
    refreshQueueViews();
  } catch (ex) {
    showMsg(ex.message, 'err');
  } finally {
    btn.disabled = false;
  }
}

async function setQueueStatus(id, status) {
  try {
    await api('/api/queue/' + encodeURIComponent(id), 'PUT', { status: status });
    await loadQueue();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
  // also after a refusal, so the row's menu shows the stored status again
  refreshQueueViews();
}

document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-arrive], [data-arrived], [data-appt-print], [data-new-patient], [data-appt-act], [data-appt-open], [data-appt-range], [data-q-set]');
  if (!el || el.disabled) return;
  if (el.hasAttribute('data-arrive')) {
    markArrived(el.getAttribute('data-arrive'), el);
  } else if (el.hasAttribute('data-arrived')) {
    showView('clinical');
  } else if (el.hasAttribute('data-appt-print')) {
    printApptDay();
  } else if (el.hasAttribute('data-new-patient')) {
    newPatientFor(el.getAttribute('data-new-patient'));
  } else if (el.hasAttribute('data-appt-act')) {
    apptAction(el.getAttribute('data-appt-act'));
  } else if (el.hasAttribute('data-appt-open')) {
    openAppt(el.getAttribute('data-appt-open'));
  } else if (el.hasAttribute('data-appt-range')) {
    var r = el.getAttribute('data-appt-range');
    APPT_F.mode = r === 'upcoming' ? 'upcoming' : 'day';
    if (r === 'today') APPT_F.day = todayStr();
    drawApptList();
  } else if (el.hasAttribute('data-q-set')) {
    el.disabled = true;
    setQueueStatus(el.getAttribute('data-q-set'), el.getAttribute('data-to'));
  }
});
document.addEventListener('change', function (e) {
  var el = e.target;
  if (!el || !el.getAttribute) return;
  if (el.hasAttribute('data-q-status')) {
    if (!el.value) return;
    el.disabled = true;
    setQueueStatus(el.getAttribute('data-q-status'), el.value);
  } else if (el.id === 'apptDay') {
    // an emptied day box shows everything still to come
    if (el.value) { APPT_F.mode = 'day'; APPT_F.day = el.value; } else { APPT_F.mode = 'upcoming'; }
    drawApptList();
  } else if (el.id === 'apptDoctorFilter') {
    APPT_F.doctor = el.value;
    drawApptList();
  }
});

var HEALTH = null;
async function renderAbout() {
  $('aboutVersion').textContent = APP_VERSION_TXT;
  if (!HEALTH) {
    try { HEALTH = await (await fetch('/api/health')).json(); } catch (e) { return; }
  }
  $('aboutVersion').textContent = HEALTH.version || APP_VERSION_TXT;
  $('aboutBuild').textContent = HEALTH.build || '—';
}

/* ---------------------------------------------------------- data loading */
async function loadPatients() {
  if (!ME) return;  // a signed-out page has no list to load (the form kit reloads after any deletion)
  var list = await quietGet('/api/patients', 'patients');
  if (Array.isArray(list)) PATIENTS = list;
}
async function loadDoctors() {
  var list = await quietGet('/api/doctors', 'doctors');
  if (Array.isArray(list)) DOCTORS = list;
}
async function loadQueue() {
  var list = await quietGet('/api/queue', 'queue');
  if (Array.isArray(list)) QUEUE = list;
}
async function loadAppts() {
  var list = await quietGet('/api/appointments', 'appointments');
  if (Array.isArray(list)) APPTS = list;
}
async function loadSettings() {
  var r = await api('/api/settings');
  CLINIC = (r && r.settings) || {};
  if (!CLINIC.lang) CLINIC.lang = 'ar';
  if (CLINIC.ui_theme === 'dark' || CLINIC.ui_theme === 'light') {
    storeSet(sessionStorage, 'odonix_theme', CLINIC.ui_theme);
    applyDark(CLINIC.ui_theme === 'dark');
  }
}
async function refreshData() {
  try { await loadSettings(); } catch (e) { /* keep what we have */ }
  await Promise.all([loadPatients(), loadDoctors(), loadQueue(), loadAppts()]);
  renderAll();
}

var NOTIF_TIMER = null;
function computeNotifs() {
  clearTimeout(NOTIF_TIMER);
  NOTIF_TIMER = setTimeout(async function () {
    if (!ME) return;
    // only who may open the inventory hears of low stock: nobody else asks
    var inv = navAllowed('inventory') ? await quietGet('/api/inventory', 'inventory') : null;
    if (Array.isArray(inv)) INVENTORY = inv;
    var n = [];
    var w = QUEUE.filter(function (q) { return ACTIVE_QUEUE.indexOf(q.status) >= 0; }).length;
    if (w) n.push({ n: w, text: t('notif_waiting'), view: 'clinical' });
    var today = todayStr();
    var a = APPTS.filter(function (x) { return x.date === today && x.status === 'upcoming'; }).length;
    if (a) n.push({ n: a, text: t('notif_appts'), view: 'appointments' });
    var low = INVENTORY.filter(function (x) { return x.low; }).length;
    if (low) n.push({ n: low, text: t('notif_low'), view: 'inventory' });
    NOTIFS = n.filter(function (x) { return navAllowed(x.view); });
    n = NOTIFS;
    var badge = $('bellBadge');
    badge.hidden = !n.length;
    badge.textContent = String(n.length);
    if (!$('bellMenu').hidden) drawBell();
  }, 120);
}
function drawBell() {
  $('bellMenu').innerHTML = NOTIFS.length ? NOTIFS.map(function (x) {
    return '<button type="button" class="notif" data-view="' + x.view + '"><b>' + x.n + '</b><span>' + esc(x.text) + '</span></button>';
  }).join('') : '<div class="empty">' + esc(t('no_notifs')) + '</div>';
}

/* ------------------------------------------------------------ look */
var SKINS = {
  teal: ['#08BFC5', '#42D4CE', '#071D3A', '#0B2344'], ocean: ['#2D7FF9', '#7DB5FF', '#0A1F44', '#12306B'],
  emerald: ['#10A971', '#5EDBA9', '#052E24', '#064E3B'], violet: ['#7C5CF0', '#BBA9FB', '#1C1236', '#2E1F5E'],
  rose: ['#DB2777', '#F7A1C9', '#35091F', '#561033'], sunset: ['#EA6A12', '#FBB26D', '#2A1406', '#4A2208'],
  graphite: ['#4B6584', '#9AB0C8', '#111827', '#1F2937'], crimson: ['#C81E3A', '#F08A9B', '#2B0A12', '#4A1020'],
  gold: ['#B7862B', '#E6C47A', '#211A0B', '#3A2D10'], mint: ['#0EA5A0', '#7EE0D3', '#0B2B2E', '#123F42']
};
// Design options, default first (boot.js repeats the defaults).
var DZ_DEF = {
  side: ['dark', 'light', 'color'], corner: ['round', 'soft', 'square'], size: ['md', 'sm', 'lg', 'xl'],
  density: ['comfy', 'compact'], font: ['default', 'segoe', 'tahoma', 'arial', 'majalla', 'simplified'],
  nav: ['side', 'top', 'icons'], cards: ['float', 'flat', 'glass'], btn: ['rect', 'pill', 'outline'],
  table: ['plain', 'striped', 'grid'], home: ['banner', 'nobanner']
};
var DZ_PRESETS = {
  classic: { skin: 'teal', dark: false, dz: {} },
  dashboard: { skin: 'mint', dark: false, dz: { side: 'color', font: 'segoe', nav: 'top', cards: 'glass', btn: 'pill', table: 'striped', home: 'nobanner' } },
  office: { skin: 'graphite', dark: false, dz: { corner: 'soft', density: 'compact', font: 'tahoma', cards: 'flat', table: 'grid', home: 'nobanner' } },
  iconbar: { skin: 'ocean', dark: false, dz: { nav: 'icons', btn: 'pill', table: 'striped' } },
  calm: { skin: 'emerald', dark: false, dz: { side: 'light', corner: 'soft', font: 'tahoma', cards: 'flat', btn: 'outline', table: 'striped' } },
  big: { skin: 'ocean', dark: false, dz: { side: 'light', size: 'lg', font: 'tahoma', table: 'striped', home: 'nobanner' } },
  night: { skin: 'ocean', dark: true, dz: { font: 'segoe', btn: 'pill', table: 'striped', home: 'nobanner' } },
  elegant: { skin: 'violet', dark: false, dz: { side: 'color', font: 'segoe', cards: 'glass', btn: 'pill' } }
};

function currentDesign() {
  try {
    var d = JSON.parse(storeGet(localStorage, 'odonix_design') || '{}');
    return d && typeof d === 'object' && !Array.isArray(d) ? d : {};
  } catch (e) { return {}; }
}
function applyDesign(dz) {
  var root = document.documentElement;
  Object.keys(DZ_DEF).forEach(function (k) {
    var v = dz[k];
    if (v && v !== DZ_DEF[k][0] && DZ_DEF[k].indexOf(v) >= 0) root.setAttribute('data-' + k, v);
    else root.removeAttribute('data-' + k);
  });
}
function setDesign(dz) {
  var clean = {};
  Object.keys(DZ_DEF).forEach(function (k) { if (dz[k] && DZ_DEF[k].indexOf(dz[k]) >= 0) clean[k] = dz[k]; });
  storeSet(localStorage, 'odonix_design', JSON.stringify(clean));
  applyDesign(clean);
}
function currentSkin() {
  var s = storeGet(localStorage, 'odonix_skin');
  return s && SKINS[s] ? s : 'teal';
}
function applySkin(name) {
  if (!SKINS[name]) name = 'teal';
  if (name === 'teal') document.documentElement.removeAttribute('data-skin');
  else document.documentElement.setAttribute('data-skin', name);
  var meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', SKINS[name][2]);
}
function setSkin(name) {
  storeSet(localStorage, 'odonix_skin', name);
  applySkin(name);
}
function applyDark(on) {
  if (on) document.documentElement.setAttribute('data-theme', 'dark');
  else document.documentElement.removeAttribute('data-theme');
}
function toggleDark() { setDark(document.documentElement.getAttribute('data-theme') !== 'dark'); }
function setDark(on) {
  applyDark(on);
  var v = on ? 'dark' : 'light';
  storeSet(sessionStorage, 'odonix_theme', v);
  // the clinic-wide theme is a clinic setting; only who may change settings saves it
  if (ME && hasPerm('settings.write')) {
    CLINIC.ui_theme = v;
    api('/api/settings', 'PUT', { ui_theme: v }).catch(function () { /* ignored */ });
  }
}
function setLang(l) {
  LANG = l === 'en' ? 'en' : 'ar';
  storeSet(localStorage, 'odonix_lang', LANG);
  // a message in the other language would stay behind untranslated
  clearTimeout(MSG_TIMER);
  $('msg').hidden = true;
  // the clinic's language is a clinic setting; only who may change settings saves it
  if (ME && hasPerm('settings.write') && CLINIC.lang !== LANG) {
    CLINIC.lang = LANG;
    api('/api/settings', 'PUT', { lang: LANG }).catch(function () { /* ignored */ });
  }
  applyI18n();
  if (ME) renderAll();
}

function openDesign() {
  var d = kitDialog('design-dlg');
  var draw = function () {
    var dz = currentDesign();
    var skin = currentSkin();
    var html = '<div class="dlg-head"><h2>' + esc(t('design_title')) + '</h2>' +
      '<button type="button" class="icon-btn" data-dz="close" aria-label="' + esc(t('close')) + '"><svg class="ic"><use href="#i-x"/></svg></button></div>' +
      '<h4>' + esc(t('dz_presets')) + '</h4><div class="presets">' + Object.keys(DZ_PRESETS).map(function (p) {
        return '<button type="button" class="btn ghost small" data-preset="' + p + '">' + esc(t('pre_' + p)) + '</button>';
      }).join('') + '</div><h4>' + esc(t('dz_skin')) + '</h4><div class="skins">' + Object.keys(SKINS).map(function (s) {
        var c = SKINS[s];
        return '<button type="button" class="skin-btn' + (s === skin ? ' on' : '') + '" data-skin-pick="' + s + '">' +
          '<span class="skin-sw" style="background:linear-gradient(90deg,' + c[2] + ' 0 34%,' + c[0] + ' 34% 72%,' + c[1] + ' 72%)"></span>' +
          esc(t('skin_' + s)) + '</button>';
      }).join('') + '</div><h4>' + esc(t('dz_options')) + '</h4><div class="dz-opts">' + Object.keys(DZ_DEF).map(function (k) {
        var cur = dz[k] || DZ_DEF[k][0];
        return '<label class="fld"><span>' + esc(t('dz_' + k)) + '</span><select data-native data-dz-opt="' + k + '">' +
          DZ_DEF[k].map(function (v) {
            return '<option value="' + v + '"' + (v === cur ? ' selected' : '') + '>' + esc(t('dzv_' + v)) + '</option>';
          }).join('') + '</select></label>';
      }).join('') + '</div><div class="dlg-foot"><label class="chk" style="margin-inline-end:auto"><input type="checkbox" data-dz="dark"' +
      (document.documentElement.getAttribute('data-theme') === 'dark' ? ' checked' : '') + '> ' + esc(t('dark_mode')) + '</label>' +
      '<button type="button" class="btn ghost" data-preset="classic">' + esc(t('dz_reset')) + '</button>' +
      '<button type="button" class="btn primary" data-dz="close">' + esc(t('ok')) + '</button></div>';
    d.innerHTML = html;
  };
  draw();
  d.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.getAttribute('data-dz') === 'close') { d.close(); return; }
    var p = b.getAttribute('data-preset');
    if (p) {
      var pr = DZ_PRESETS[p];
      setSkin(pr.skin);
      setDesign(pr.dz);
      setDark(pr.dark);
      draw();
      return;
    }
    var s = b.getAttribute('data-skin-pick');
    if (s) { setSkin(s); draw(); }
  });
  d.addEventListener('change', function (e) {
    var k = e.target.getAttribute('data-dz-opt');
    if (k) {
      var dz = currentDesign();
      dz[k] = e.target.value;
      setDesign(dz);
    } else if (e.target.getAttribute('data-dz') === 'dark') {
      setDark(e.target.checked);
    }
  });
  d.showModal();
}

/* ------------------------------------------------------------ live events */
var SSE = null;
var SSE_TIMER = null;
var SSE_DOWN = false;

async function connectSSE() {
  clearTimeout(SSE_TIMER);
  if (SSE) { SSE.close(); SSE = null; }
  if (!ME || !TOKEN) return;
  var ticket;
  try {
    ticket = (await api('/api/events/ticket', 'POST')).ticket;
  } catch (e) {
    SSE_DOWN = true;
    if (e.status !== 401) retrySSE();
    return;
  }
  if (!ME) return;
  var es = new EventSource('/api/events?ticket=' + encodeURIComponent(ticket));
  SSE = es;
  es.onmessage = function (ev) {
    var msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    handleEvent(msg);
  };
  es.onerror = function () {
    es.close();
    if (SSE === es) SSE = null;
    SSE_DOWN = true;
    retrySSE();
  };
}
function retrySSE() {
  clearTimeout(SSE_TIMER);
  if (ME && TOKEN) SSE_TIMER = setTimeout(connectSSE, 4000);
}

async function handleEvent(msg) {
  try {
    if (msg.type === 'hello' && SSE_DOWN) {
      // back after a break: what changed meanwhile was not announced
      SSE_DOWN = false;
      await refreshData();
    } else if (msg.type === 'queue') {
      await loadQueue();
      refreshQueueViews();
    } else if (msg.type === 'appointments') {
      await loadAppts();
      computeNotifs();
      if (CURRENT_VIEW === 'dashboard') renderDashboardPanels();
      if (CURRENT_VIEW === 'appointments') drawApptList();
    } else if (msg.type === 'sync') {
      await Promise.all([loadPatients(), loadDoctors()]);
      renderAll();
      if (typeof onlineRefresh === 'function') onlineRefresh();
    }
  } catch (e) { /* a failed refresh waits for the next event */ }
  try { onSseEvent(msg); } catch (e) { /* feature hooks must not break the stream */ }
}

/* -------------------------------------------------------- start and login */
function readToken() {
  return storeGet(sessionStorage, 'odonix_token') || storeGet(localStorage, 'odonix_token') || '';
}
function forgetToken() {
  storeDel(sessionStorage, 'odonix_token');
  storeDel(localStorage, 'odonix_token');
  TOKEN = '';
}
function keepToken(tok, remember) {
  forgetToken();
  storeSet(remember ? localStorage : sessionStorage, 'odonix_token', tok);
  TOKEN = tok;
}

function showBox(id) {
  ['loginForm', 'registerForm', 'recoverForm', 'joinBox'].forEach(function (b) { $(b).hidden = b !== id; });
}
function showLogin(state) {
  ME = null;
  $('app').hidden = true;
  $('loginOverlay').hidden = false;
  if (state && state.needs_setup) {
    showBox('registerForm');
  } else {
    showBox('loginForm');
    $('accountsNote').hidden = false;
  }
  $('btnShowJoin').hidden = typeof joinBoxOpen !== 'function';
  applyI18n();
  var first = document.querySelector('#loginOverlay .auth-box:not([hidden]) input');
  // not while the user is already typing in the overlay (start-up retries call this again)
  if (first && !$('splash') && !$('loginOverlay').contains(document.activeElement)) first.focus();
}

var BOOT_RETRY = null;
async function boot() {
  clearTimeout(BOOT_RETRY);
  applyDark(storeGet(sessionStorage, 'odonix_theme') === 'dark');
  applySkin(currentSkin());
  applyI18n();
  try {
    var res = await fetch('/api/setup/state');
    SETUP_STATE = await res.json();
    if (SETUP_STATE.version) APP_VERSION_TXT = String(SETUP_STATE.version);
    $('navVersion').textContent = 'v' + APP_VERSION_TXT;
  } catch (e) {
    SETUP_STATE = null;
  }
  TOKEN = readToken();
  if (!SETUP_STATE) {
    // the server is not answering: keep any token, say so and try again
    showLogin(null);
    showAuthError($('loginErr'), t('server_down'));
    BOOT_RETRY = setTimeout(boot, 5000);
    return;
  }
  $('loginErr').textContent = '';
  if (!TOKEN) { showLogin(SETUP_STATE); return; }
  await startSession();
}

async function startSession() {
  var picks = VIEW_PICKS;  // the menu answers as soon as the app shows, before the lists below
  try {
    ME = (await api('/api/auth/me')).user;
    $('loginOverlay').hidden = true;
    $('app').hidden = false;
    await loadSettings();
    var stored = storeGet(localStorage, 'odonix_lang');
    LANG = stored && stored !== CLINIC.lang ? (stored === 'en' ? 'en' : 'ar') : CLINIC.lang === 'en' ? 'en' : 'ar';
    var name = ME.full_name || ME.username || '';
    $('userName').textContent = name;
    $('userRole').textContent = roleName(ME.role);
    $('userInitial').textContent = initialOf(name);
    OPT_LISTS.roles_assignable = ROLES.filter(function (r) { return r !== 'owner' || ME.role === 'owner'; })
      .map(function (r) { return [r, 'role_' + r]; });
    applyRoleNav();
    setTimeout(applyRoleNav, 500);
    if (typeof onlineBoot === 'function') { try { onlineBoot(); } catch (e) { console.warn(e); } }
    if (typeof waBoot === 'function') { try { waBoot(); } catch (e) { console.warn(e); } }
    await Promise.all([loadPatients(), loadDoctors(), loadQueue(), loadAppts()]);
    connectSSE();
    // The menu works while the lists load: a screen picked meanwhile stays
    // (drawn again now that its data is here) instead of the dashboard.
    showView(VIEW_PICKS !== picks ? CURRENT_VIEW : 'dashboard');
  } catch (e) {
    ME = null;
    $('app').hidden = true;
    if (e.status === 401) {
      forgetToken();
      showLogin(SETUP_STATE);
    } else {
      showLogin(SETUP_STATE);
      showAuthError($('loginErr'), e.status ? e.message : t('server_down'));
      if (!e.status) BOOT_RETRY = setTimeout(boot, 5000);
    }
  }
}

// The session stopped working in the middle of work (revoked or expired).
function sessionEnded() {
  if (!ME) return;
  ME = null;
  forgetToken();
  if (SSE) { SSE.close(); SSE = null; }
  clearTimeout(SSE_TIMER);
  document.querySelectorAll('dialog[open]').forEach(function (d) { d.close(); });
  showLogin(SETUP_STATE);
  showAuthError($('loginErr'), t('session_ended'));
}

function showAuthError(el, text) { el.textContent = text || ''; }

async function doLogin(username, password, remember) {
  var res = await fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: username, password: password, remember: !!remember })
  });
  var data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok || !data || !data.token) {
    var err = ApiError(res.status === 401 || !data || !data.error ? t('msg_login_fail') : trErr(data.error), res.status, data);
    throw err;
  }
  keepToken(data.token, remember);
  await startSession();
}

async function onLoginSubmit(e) {
  e.preventDefault();
  var f = $('loginForm');
  var btn = $('loginBtn');
  showAuthError($('loginErr'), '');
  var u = f.elements.username.value.trim();
  var p = f.elements.password.value;
  if (!u || !p) { showAuthError($('loginErr'), t('msg_login_fail')); return; }
  btn.disabled = true;
  try {
    await doLogin(u, p, f.elements.remember.checked);
    f.elements.password.value = '';
  } catch (ex) {
    showAuthError($('loginErr'), ex.status ? ex.message : t('net_fail'));
  } finally {
    btn.disabled = false;
  }
}

async function onRegisterSubmit(e) {
  e.preventDefault();
  var f = $('registerForm');
  var err = $('regErr');
  showAuthError(err, '');
  var full = f.elements.full_name.value.trim();
  var user = f.elements.username.value.trim();
  var pw = f.elements.password.value;
  if (pw !== f.elements.password2.value) { showAuthError(err, t('pw_mismatch')); return; }
  var setupToken = new URLSearchParams(location.search).get('setup') || '';
  var btn = $('regBtn');
  btn.disabled = true;
  try {
    var r = await api('/api/auth/register', 'POST', { full_name: full, username: user, password: pw, setup_token: setupToken });
    var clinicName = f.elements.clinic.value.trim();
    var closed = showRecoveryCode(r.recovery_code, false);
    if (r.role === 'owner') {
      await doLogin(user, pw, false);
      if (clinicName && ME) {
        try {
          await api('/api/settings', 'PUT', { clinic: clinicName });
          CLINIC.clinic = clinicName;
          renderAll();
        } catch (ex) { /* can be set later in the settings */ }
      }
      f.reset();
    } else {
      await closed;
      f.reset();
      showBox('loginForm');
      $('loginForm').elements.username.value = user;
      showAuthError($('loginErr'), '');
      showMsg(t('reg_ok'), 'ok');
    }
  } catch (ex) {
    showAuthError(err, ex.message);
  } finally {
    btn.disabled = false;
  }
}

/* --------------------------------------------------------- account recovery */
var REC = { step: 1, session: '', user: '' };
function recStep(n) {
  REC.step = n;
  document.querySelectorAll('#recoverForm .rec-step').forEach(function (s) { s.hidden = +s.getAttribute('data-step') !== n; });
  $('recBtn').textContent = t(n === 3 ? 'rec_finish' : 'next');
  $('recBtn').setAttribute('data-i18n', n === 3 ? 'rec_finish' : 'next');
  showAuthError($('recErr'), '');
}
function openRecover() {
  $('recoverForm').reset();
  REC = { step: 1, session: '', user: '' };
  recStep(1);
  $('recoverForm').querySelector('.rec-pw').hidden = true;
  showBox('recoverForm');
  $('recoverForm').elements.recovery_code.focus();
}
async function onRecoverSubmit(e) {
  e.preventDefault();
  var f = $('recoverForm');
  var err = $('recErr');
  showAuthError(err, '');
  var btn = $('recBtn');
  try {
    btn.disabled = true;
    if (REC.step === 1) {
      var code = f.elements.recovery_code.value.trim();
      if (!code) return;
      var r = await api('/api/auth/recover/verify', 'POST', { recovery_code: code });
      REC.session = r.recovery_session;
      REC.user = r.username || '';
      $('recName').textContent = r.doctor_name || '';
      $('recUser').textContent = r.username || '';
      recStep(2);
    } else if (REC.step === 2) {
      var action = f.querySelector('input[name="action"]:checked').value;
      var np = f.elements.new_password.value;
      var cp = f.elements.confirm_password.value;
      if (action === 'change' && np !== cp) { showAuthError(err, t('pw_mismatch')); return; }
      var c = await api('/api/auth/recover/complete', 'POST', {
        recovery_session: REC.session, action: action,
        new_password: action === 'change' ? np : '', confirm_password: action === 'change' ? cp : ''
      });
      $('recNewCode').textContent = c.new_recovery_code;
      f.elements.new_password.value = '';
      f.elements.confirm_password.value = '';
      recStep(3);
    } else {
      var user = REC.user;
      REC = { step: 1, session: '', user: '' };
      $('recNewCode').textContent = '';
      showBox('loginForm');
      $('loginForm').elements.username.value = user;
      $('loginForm').elements.password.focus();
    }
  } catch (ex) {
    showAuthError(err, ex.message);
  } finally {
    btn.disabled = false;
  }
}

/* --------------------------------------------------------- recovery dialog */
var RC_RESOLVE = null;
// Shows a recovery code once; resolves when the user confirms they saved it.
function showRecoveryCode(code, forEmployee) {
  var d = $('rcDialog');
  $('rcCode').textContent = code || '';
  $('rcGive').hidden = !forEmployee;
  var lbl = $('rcCopy').querySelector('span');
  lbl.setAttribute('data-i18n', 'copy');
  lbl.textContent = t('copy');
  if (!d.open) d.showModal();
  $('rcOk').focus();
  return new Promise(function (resolve) { RC_RESOLVE = resolve; });
}
$('rcDialog').addEventListener('cancel', function (e) { e.preventDefault(); });  // only the button closes it
$('rcDialog').addEventListener('close', function () {
  $('rcCode').textContent = '';
  if (RC_RESOLVE) { var r = RC_RESOLVE; RC_RESOLVE = null; r(); }
});
async function copyRecoveryCode() {
  var el = $('rcCode');
  selectAllOf(el);
  try { await navigator.clipboard.writeText(el.textContent); } catch (e) {
    try { document.execCommand('copy'); } catch (e2) { /* selected for a manual copy */ }
  }
  var lbl = $('rcCopy').querySelector('span');
  lbl.setAttribute('data-i18n', 'copied');
  lbl.textContent = t('copied');
}

// A password question in a themed dialog; resolves with the text or null.
function askPassword(text) {
  return new Promise(function (resolve) {
    var d = kitDialog('narrow-dlg');
    var done = false;
    d.innerHTML = '<form method="dialog" novalidate><h2></h2><p class="muted q"></p><label class="fld"><span></span>' +
      '<input type="password" name="pw" autocomplete="current-password"></label><div class="dlg-foot">' +
      '<button type="button" class="btn ghost" data-c="no"></button><button type="submit" class="btn primary"></button></div></form>';
    d.querySelector('h2').textContent = t('my_recovery');
    d.querySelector('.q').textContent = text;
    d.querySelector('.fld span').textContent = t('current_password');
    d.querySelector('[data-c="no"]').textContent = t('cancel');
    d.querySelector('[type="submit"]').textContent = t('next');
    d.querySelector('[data-c="no"]').addEventListener('click', function () { d.close(); });
    d.querySelector('form').addEventListener('submit', function (e) {
      e.preventDefault();
      done = true;
      var v = d.querySelector('input').value;
      d.close();
      resolve(v);
    });
    d.addEventListener('close', function () { if (!done) resolve(null); });
    d.showModal();
    d.querySelector('input').focus();
  });
}

async function myRecoveryCode() {
  var pw = await askPassword(t('my_recovery_q'));
  if (!pw) return;
  try {
    var r = await api('/api/auth/set-recovery', 'POST', { current_password: pw });
    showRecoveryCode(r.recovery_code, false);
  } catch (e) {
    showMsg(e.message, 'err');
  }
}

async function logout() {
  try { await api('/api/auth/logout', 'POST'); } catch (e) { /* ignored */ }
  ME = null;
  forgetToken();
  if (SSE) SSE.close();
  location.reload();
}

/* ---------------------------------------------------------------- settings */
var SETTINGS_TAB = '';
var SETTINGS_LANG = '';
var SETTINGS_TABS = {
  clinic: function () { return true; },
  users: function () { return hasPerm('users.admin'); },
  backup: function () { return hasPerm('backup.admin') && typeof renderBackupPanel === 'function'; },
  online: function () { return hasPerm('sync.admin') && typeof renderOnlinePanel === 'function'; },
  network: function () { return typeof renderClinicPanel === 'function'; },
  audit: function () { return hasPerm('audit.read'); },
  trash: function () { return hasPerm('trash.restore'); }
};

function openSettings() {
  var first = Object.keys(SETTINGS_TABS).find(function (k) { return SETTINGS_TABS[k](); });
  if (!SETTINGS_TAB || !SETTINGS_TABS[SETTINGS_TAB]()) SETTINGS_TAB = first;
  openSettingsTab(SETTINGS_TAB);
}

function openSettingsTab(tab) {
  SETTINGS_TAB = tab;
  document.querySelectorAll('#settingsTabs [data-tab]').forEach(function (b) {
    var on = b.getAttribute('data-tab') === tab;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', String(on));
  });
  document.querySelectorAll('#view-settings .tab-panel').forEach(function (p) {
    p.classList.toggle('on', p.getAttribute('data-panel') === tab);
  });
  if (tab === 'clinic') fillClinicForm();
  else if (tab === 'users') loadUsers();
  else if (tab === 'audit') loadAudit();
  else if (tab === 'trash') loadTrash();
  else if (tab === 'backup') renderBackupPanel();
  else if (tab === 'online') renderOnlinePanel();
  else if (tab === 'network') renderClinicPanel();
}

function renderSettings() {
  document.querySelectorAll('#settingsTabs [data-tab]').forEach(function (b) {
    b.hidden = !SETTINGS_TABS[b.getAttribute('data-tab')]();
  });
  if (!SETTINGS_TAB || !SETTINGS_TABS[SETTINGS_TAB]()) openSettings();
  $('clinicSave').hidden = !hasPerm('settings.write');
  document.querySelectorAll('#clinicForm input[name]:not([name="work_start"]):not([name="work_end"])').forEach(function (i) {
    i.disabled = !hasPerm('settings.write');
  });
  if (SETTINGS_TAB === 'online' && typeof renderOnlinePanel === 'function') renderOnlinePanel();
  if (SETTINGS_TAB === 'network' && typeof renderClinicPanel === 'function') renderClinicPanel();
  // the tables are drawn when loaded; here only when their language changed,
  // so a render does not take the keyboard focus away from a row's button
  if (SETTINGS_LANG !== LANG) {
    SETTINGS_LANG = LANG;
    if (USERS) drawUsers();
    if (AUDIT) drawAudit();
    if (TRASH) drawTrash();
  }
}

function fillClinicForm() {
  var f = $('clinicForm');
  f.elements.clinic.value = CLINIC.clinic || '';
  f.elements.clinic_en.value = CLINIC.clinic_en || '';
  f.elements.doctor.value = CLINIC.doctor || '';
  var all = CLINIC.work_start === '00:00' && CLINIC.work_end === '24:00';
  f.elements.open24.checked = all;
  // a clinic that never set its hours works the hours the server applies
  setOpen24(all, CLINIC.work_start || DEFAULT_HOURS[0], CLINIC.work_end || DEFAULT_HOURS[1]);
  setHolidays(holidayList(CLINIC.holidays));
}

// Holidays are kept as the server reads them: dates joined by commas; the
// form shows them as chips in date order, each removable.
function holidayList(text) {
  var seen = {};
  return String(text || '').split(',').map(function (d) { return d.trim(); }).filter(function (d) {
    if (!d || seen[d]) return false;
    seen[d] = true;
    return true;
  }).sort();
}
function setHolidays(list) {
  $('holidays').value = list.join(',');
  var can = hasPerm('settings.write');
  $('holidayPick').disabled = !can;
  $('holidayAdd').hidden = !can;
  $('holidayList').innerHTML = list.length ? list.map(function (d) {
    return '<span class="chip hol" data-holiday="' + esc(d) + '"><span class="ltr">' + esc(isIsoDate(d) ? fmtD(d) : d) + '</span>' +
      (can ? '<button type="button" class="chip-x" data-hol-del="' + esc(d) + '" title="' + esc(t('holiday_remove')) +
        '" aria-label="' + esc(t('holiday_remove')) + '">\u00d7</button>' : '') + '</span>';
  }).join('') : '<span class="muted">' + esc(t('holiday_none')) + '</span>';
}
function addHoliday() {
  var d = $('holidayPick').value;
  if (!isIsoDate(d)) { showMsg(t('holiday_pick'), 'err'); return; }
  setHolidays(holidayList($('holidays').value + ',' + d));
  $('holidayPick').value = '';
  fire($('holidayPick'), 'change');
}
function removeHoliday(d) {
  setHolidays(holidayList($('holidays').value).filter(function (x) { return x !== d; }));
}
var DEFAULT_HOURS = ['09:00', '21:00'];
function setOpen24(on, start, end) {
  var f = $('clinicForm');
  var ws = f.elements.work_start, we = f.elements.work_end;
  if (on) { ws.value = '00:00'; we.value = '23:59'; }
  else {
    ws.value = /^\d{2}:\d{2}$/.test(start || '') ? start : '';
    we.value = /^\d{2}:\d{2}$/.test(end || '') && end !== '24:00' ? end : '';
  }
  ws.disabled = on || !hasPerm('settings.write');
  we.disabled = on || !hasPerm('settings.write');
}
async function saveClinic(e) {
  e.preventDefault();
  var f = $('clinicForm');
  var body = {
    clinic: f.elements.clinic.value.trim(),
    clinic_en: f.elements.clinic_en.value.trim(),
    doctor: f.elements.doctor.value.trim(),
    holidays: $('holidays').value
  };
  if (f.elements.open24.checked) {
    body.work_start = '00:00';
    body.work_end = '24:00';
  } else {
    body.work_start = f.elements.work_start.value || '09:00';
    body.work_end = f.elements.work_end.value || '21:00';
    if (body.work_end <= body.work_start) { showMsg(t('hours_order'), 'err'); return; }
  }
  try {
    await api('/api/settings', 'PUT', body);
    Object.assign(CLINIC, body);
    showMsg(t('clinic_saved'), 'ok');
    fillClinicForm();
    renderAll();
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}

/* users */
var USERS = null;
async function loadUsers() {
  try {
    USERS = await api('/api/users');
    drawUsers();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}
function userActs(u) {
  var self = String(u.id) === String(ME.id);
  var ownerRow = u.role === 'owner';
  var canTouch = !ownerRow || ME.role === 'owner';
  var b = function (act, label, icon, cls) {
    return '<button type="button" class="btn small ' + (cls || 'ghost') + '" data-uact="' + act + '" data-uid="' + u.id + '">' +
      '<svg class="ic sm"><use href="#' + icon + '"/></svg>' + esc(t(label)) + '</button>';
  };
  if (!canTouch) return '';
  var h = b('edit', 'act_edit', 'i-edit');
  if (ME.role === 'owner' && !ownerRow) h += b('perms', 'act_perms', 'i-shield');
  h += b('code', 'act_code', 'i-key');
  if (!self) {
    h += u.active ? b('deactivate', 'act_deactivate', 'i-lock') : b('activate', 'act_activate', 'i-check');
    h += b('delete', 'act_delete', 'i-trash', 'danger');
  }
  return h;
}
function drawUsers() {
  var list = (USERS && USERS.users) || [];
  var rows = list.map(function (u) {
    var self = String(u.id) === String(ME.id);
    return '<tr><td><b>' + esc(u.full_name || u.username) + '</b>' + (self ? ' <span class="chip acc">' + esc(t('you')) + '</span>' : '') +
      '<div class="muted ltr" style="font-size:12.5px">' + esc(u.username) + '</div></td>' +
      '<td><span class="chip">' + esc(roleName(u.role)) + '</span></td>' +
      '<td><span class="chip ' + (u.active ? 'ok' : 'off') + '">' + esc(t(u.active ? 'active' : 'inactive')) + '</span></td>' +
      '<td>' + tsHtml(u.last_login) + '</td><td><div class="acts">' + userActs(u) + '</div></td></tr>';
  }).join('');
  $('usersTable').innerHTML = '<thead><tr><th>' + esc(t('th_user')) + '</th><th>' + esc(t('th_role')) + '</th><th>' +
    esc(t('th_status')) + '</th><th>' + esc(t('th_last_login')) + '</th><th></th></tr></thead><tbody>' +
    (rows || '<tr><td colspan="5" class="empty">' + esc(t('no_users')) + '</td></tr>') + '</tbody>';
}
function findUser(id) {
  return ((USERS && USERS.users) || []).find(function (u) { return String(u.id) === String(id); });
}

async function addUser(e) {
  e.preventDefault();
  var f = $('userAddForm');
  var body = {
    username: f.elements.username.value.trim(), full_name: f.elements.full_name.value.trim(),
    password: f.elements.password.value, role: f.elements.role.value
  };
  try {
    var r = await api('/api/users', 'POST', body);
    f.reset();
    showMsg(t('user_added'), 'ok');
    await loadUsers();
    showRecoveryCode(r.recovery_code, true);
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}

async function userAction(act, id) {
  var u = findUser(id);
  if (!u) return;
  var who = u.full_name || u.username;
  try {
    if (act === 'edit') {
      var roles = OPT_LISTS.roles_assignable.map(function (o) { return [o[0], t(o[1])]; });
      if (!roles.some(function (o) { return o[0] === u.role; })) roles.unshift([u.role, roleName(u.role)]);
      var fields = [
        { key: 'full_name', label: t('full_name') },
        { key: 'username', label: t('username') },
        { key: 'password', label: t('new_password_opt'), wide: true }
      ];
      if (String(u.id) !== String(ME.id)) fields.splice(2, 0, { key: 'role', label: t('role'), type: 'select', options: roles });
      var dlg = odonixForm(t('edit_user'), fields, { full_name: u.full_name, username: u.username, role: u.role }, async function (v) {
        var body = { full_name: v.full_name };
        if (v.username && v.username !== u.username) body.username = v.username;
        if (v.role && v.role !== u.role) body.role = v.role;
        if (v.password) body.password = v.password;
        await api('/api/users/' + u.id, 'PUT', body);
        await loadUsers();
        if (String(u.id) === String(ME.id)) {
          ME.full_name = v.full_name;
          $('userName').textContent = v.full_name || ME.username;
        }
      });
      var pw = dlg.querySelector('input[name="password"]');
      pw.type = 'password';
      pw.setAttribute('autocomplete', 'new-password');
      var note = document.createElement('p');
      note.className = 'muted';
      note.style.fontSize = '12.5px';
      note.textContent = t('sec_change_note');
      dlg.querySelector('.of-grid').after(note);
    } else if (act === 'perms') {
      await editPerms(u);
    } else if (act === 'code') {
      if (!(await odonixConfirm(t('code_q').replace('{u}', who)))) return;
      var r = await api('/api/users/' + u.id, 'PUT', { recovery_code: true });
      showRecoveryCode(r.recovery_code, String(u.id) !== String(ME.id));
    } else if (act === 'deactivate') {
      if (!(await odonixConfirm(t('deact_q').replace('{u}', who), t('act_deactivate'), true))) return;
      await api('/api/users/' + u.id, 'PUT', { active: false });
      showMsg(t('user_saved'), 'ok');
      await loadUsers();
    } else if (act === 'activate') {
      await api('/api/users/' + u.id, 'PUT', { active: true });
      showMsg(t('user_saved'), 'ok');
      await loadUsers();
    } else if (act === 'delete') {
      if (!(await odonixConfirm(t('del_user_q').replace('{u}', who), t('act_delete'), true))) return;
      await api('/api/users/' + u.id, 'DELETE');
      showMsg(t('user_deleted'), 'ok');
      await loadUsers();
    }
  } catch (ex) {
    showMsg(ex.message, 'err');
  }
}

async function editPerms(u) {
  var p = await api('/api/users/' + u.id + '/perms');
  var have = {};
  (p.perms || []).forEach(function (x) { have[x] = true; });
  var defs = {};
  (p.role_defaults || []).forEach(function (x) { defs[x] = true; });
  var d = kitDialog('perm-dlg');
  var html = '<form novalidate><div class="dlg-head"><h2></h2></div><p class="muted" style="margin-top:-6px">' + esc(t('perms_note')) +
    '</p><div class="perm-groups">';
  PERM_GROUPS.forEach(function (g) {
    html += '<fieldset class="perm-group' + (g[0] === 'pg_sensitive' ? ' sensitive' : '') + '"><h4>' + esc(t(g[0])) + '</h4>';
    g[1].forEach(function (name) {
      html += '<label><input type="checkbox" name="perm" value="' + name + '"' + (have[name] ? ' checked' : '') + '> <span>' +
        esc(permLabel(name)) + '</span>' + (defs[name] ? '<span class="def">' + esc(t('perms_default')) + '</span>' : '') + '</label>';
    });
    html += '</fieldset>';
  });
  html += '</div><div class="dlg-err" role="alert"></div><div class="dlg-foot">' +
    '<button type="button" class="btn ghost" data-p="reset" style="margin-inline-end:auto">' + esc(t('perms_reset')) + '</button>' +
    '<button type="button" class="btn ghost" data-p="cancel">' + esc(t('cancel')) + '</button>' +
    '<button type="submit" class="btn primary">' + esc(t('save')) + '</button></div></form>';
  d.innerHTML = html;
  d.querySelector('h2').textContent = t('perms_title').replace('{u}', u.full_name || u.username);
  var err = d.querySelector('.dlg-err');
  var send = async function (body) {
    err.textContent = '';
    try {
      var r = await api('/api/users/' + u.id + '/perms', 'PUT', body);
      d.close();
      showMsg(t('perms_saved'), 'ok');
      await loadUsers();
      return r;
    } catch (ex) {
      if (ex.status === 409 && ex.data && Array.isArray(ex.data.sensitive)) {
        var names = ex.data.sensitive.map(permLabel).join('، ');
        if (await odonixConfirm(t('perms_sensitive_q').replace('{x}', names), t('grant'), true)) {
          body.confirm_sensitive = true;
          return send(body);
        }
        return null;
      }
      err.textContent = ex.message;
      return null;
    }
  };
  d.querySelector('[data-p="cancel"]').addEventListener('click', function () { d.close(); });
  d.querySelector('[data-p="reset"]').addEventListener('click', function () { send({ reset: true }); });
  d.querySelector('form').addEventListener('submit', function (e) {
    e.preventDefault();
    var perms = Array.prototype.map.call(d.querySelectorAll('input[name="perm"]:checked'), function (c) { return c.value; });
    send({ perms: perms });
  });
  d.showModal();
}

/* audit */
var AUDIT = null;
async function loadAudit() {
  try {
    AUDIT = (await api('/api/audit')).audit || [];
    // full names of the staff, and the names of trashed patients, for the plain-words view
    if (!USERS && hasPerm('users.admin')) { try { USERS = await api('/api/users'); } catch (e) { /* user names stay */ } }
    if (!TRASH && hasPerm('trash.restore')) {
      var gone = await quietGet('/api/patients?include_deleted=1', 'patients');
      TRASH = (gone || []).filter(function (p) { return p.deleted_at; });
    }
    drawAudit();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}
// The audit trail in plain words: who (full name), what was done, to what
// (the patient, appointment or account by name) and what changed.
var AUDIT_WORDS = {
  ar: {
    create: 'إضافة', update: 'تعديل', soft_delete: 'حذف', restore: 'استرجاع من سلة المحذوفات', login: 'تسجيل دخول',
    login_failed: 'محاولة دخول غلط', permissions: 'تغيير الصلاحيات', setup: 'إنشاء حساب المالك', register: 'إنشاء حساب',
    recovery_verify: 'تحقق بكود الاسترجاع', recovery_complete_change: 'تغيير كلمة المرور بكود الاسترجاع',
    recovery_complete_keep: 'استرجاع الحساب', recovery_code_set: 'كود استرجاع جديد', password_change: 'تغيير كلمة المرور',
    queue_add: 'إضافة لقائمة الانتظار', queue_status: 'حالة الانتظار: {s}',
    e_patients: 'ملف المريض', e_appointments: 'موعد', e_queue: 'قائمة الانتظار', e_users: 'حساب', e_settings: 'إعدادات العيادة',
    e_treatments: 'علاج', e_payments: 'دفع', e_records: 'سجل إكلينيكي', e_attachments: 'مرفق', e_invoices: 'فاتورة',
    changed: 'اتغير: {x}', status_to: 'الحالة بقت: {x}', at: '{d} الساعة {t}'
  },
  en: {
    create: 'Added', update: 'Changed', soft_delete: 'Deleted', restore: 'Restored from the trash', login: 'Signed in',
    login_failed: 'Failed sign-in', permissions: 'Permissions changed', setup: 'Owner account created', register: 'Account created',
    recovery_verify: 'Recovery code checked', recovery_complete_change: 'Password changed with the recovery code',
    recovery_complete_keep: 'Account recovered', recovery_code_set: 'New recovery code', password_change: 'Password changed',
    queue_add: 'Added to the waiting list', queue_status: 'Waiting list: {s}',
    e_patients: 'Patient file', e_appointments: 'Appointment', e_queue: 'Waiting list', e_users: 'Account', e_settings: 'Clinic settings',
    e_treatments: 'Treatment', e_payments: 'Payment', e_records: 'Clinical record', e_attachments: 'Attachment', e_invoices: 'Invoice',
    changed: 'Changed: {x}', status_to: 'Status now: {x}', at: '{d} at {t}'
  }
};
function auditWord(k) { var d = AUDIT_WORDS[LANG === 'en' ? 'en' : 'ar']; return Object.prototype.hasOwnProperty.call(d, k) ? d[k] : null; }
function auditAction(a) {
  var act = String(a.action || '');
  if (act.indexOf('queue_') === 0 && act !== 'queue_add') return auditWord('queue_status').replace('{s}', statusLabel('q_', act.slice(6)));
  return auditWord(act) || act;
}
function auditWho(a) {
  var u = ((USERS && USERS.users) || []).concat(DOCTORS).find(function (x) { return String(x.id) === String(a.user_id); });
  return u ? u.full_name || u.username : a.username || '';
}
function auditObject(a) {
  var kind = auditWord('e_' + a.entity) || a.entity || '';
  var id = String(a.entity_id == null ? '' : a.entity_id);
  var same = function (x) { return String(x.id) === id; };
  var name = '';
  if (a.entity === 'patients') { var p = PATIENTS.find(same) || (TRASH || []).find(same); name = p ? p.name : ''; }
  else if (a.entity === 'appointments') { var ap = APPTS.find(same); name = ap ? ap.patient_name + ' \u00b7 ' + fmtD(ap.date) + ' ' + fmtTime12(ap.time, LANG) : ''; }
  else if (a.entity === 'queue') { var q = QUEUE.find(same); name = q ? q.patient_name : ''; }
  else if (a.entity === 'users') { var u = ((USERS && USERS.users) || []).find(same); name = u ? u.full_name || u.username : ''; }
  return kind + (name ? ': ' + name : id ? ' #' + id : '');
}
function auditDetail(a) {
  var d = String(a.detail == null ? '' : a.detail);
  if (!d) return '';
  if (a.entity === 'patients' && a.action === 'update' && /^[a-z_,]+$/.test(d)) {
    return auditWord('changed').replace('{x}', d.split(',').map(function (k) { return t('f_' + k) === 'f_' + k ? k : t('f_' + k); })
      .join(LANG === 'en' ? ', ' : '، '));
  }
  if (a.entity === 'appointments' && a.action === 'update' && /^[a-z_]+$/.test(d)) return auditWord('status_to').replace('{x}', statusLabel('st_', d));
  if (a.action === 'queue_add') return statusLabel('q_', d);
  if (a.entity === 'patients' && a.action === 'create') return '';  // the name, already in the object column
  var m = /^(\d{4}-\d{2}-\d{2}) (\d{1,2}:\d{2})$/.exec(d);
  if (m) return auditWord('at').replace('{d}', fmtD(m[1])).replace('{t}', fmtTime12(m[2], LANG));
  return d;
}
function drawAudit() {
  var q = $('auditFilter').value;
  var rows = (AUDIT || []).map(function (a) {
    return { at: a.at, who: auditWho(a), what: auditAction(a), on: auditObject(a), detail: auditDetail(a) };
  }).filter(function (r) { return searchHit(q, [r.who, r.what, r.on, r.detail]); });
  $('auditTable').innerHTML = '<thead><tr><th>' + esc(t('audit_when')) + '</th><th>' + esc(t('audit_user')) + '</th><th>' +
    esc(t('audit_action')) + '</th><th>' + esc(t('audit_entity')) + '</th><th>' + esc(t('audit_detail')) + '</th></tr></thead><tbody>' +
    (rows.map(function (r) {
      return '<tr><td style="white-space:nowrap">' + tsHtml(r.at) + '</td><td><bdi>' + esc(r.who) + '</bdi></td>' +
        '<td><span class="chip">' + esc(r.what) + '</span></td><td>' + clipHtml(r.on) + '</td><td>' + clipHtml(r.detail) + '</td></tr>';
    }).join('') || '<tr><td colspan="5" class="empty">' + esc(t('audit_empty')) + '</td></tr>') + '</tbody>';
}

/* trash */
var TRASH = null;
async function loadTrash() {
  var list = await quietGet('/api/patients?include_deleted=1', 'patients');
  TRASH = (list || []).filter(function (p) { return p.deleted_at; });
  drawTrash();
}
function drawTrash() {
  $('trashTable').innerHTML = '<thead><tr><th>' + esc(t('th_name')) + '</th><th>' + esc(t('th_phone')) + '</th><th>' +
    esc(t('th_file')) + '</th><th>' + esc(t('deleted_on')) + '</th><th></th></tr></thead><tbody>' +
    ((TRASH || []).map(function (p) {
      return '<tr><td>' + esc(p.name) + '</td><td><span class="ltr">' + esc(p.phone || '') + '</span></td><td><span class="ltr">' + esc(p.file_no || '') + '</span>' +
        '</td><td>' + tsHtml(p.deleted_at) + '</td><td><div class="acts"><button type="button" class="btn small ghost" data-restore="' +
        p.id + '"><svg class="ic sm"><use href="#i-restore"/></svg>' + esc(t('restore')) + '</button></div></td></tr>';
    }).join('') || '<tr><td colspan="5" class="empty">' + esc(t('trash_empty')) + '</td></tr>') + '</tbody>';
}
async function restorePatient(id) {
  try {
    await api('/api/restore', 'POST', { entity: 'patients', id: Number(id) });
    showMsg(t('restored'), 'ok');
    await loadPatients();
    await loadTrash();
    renderAll();
  } catch (e) {
    showMsg(e.message, 'err');
  }
}

/* ------------------------------------------------------------ events wiring */
function closeMenus(except) {
  ['bellMenu', 'userMenu'].forEach(function (id) { if (id !== except) $(id).hidden = true; });
  $('userChip').setAttribute('aria-expanded', String(!$('userMenu').hidden));
}

document.addEventListener('click', async function (e) {
  var el = e.target.closest('button, [data-view]');
  if (!el || el.disabled) {
    if (!e.target.closest('.pop-menu')) closeMenus();
    return;
  }
  if (el.closest('.pop-menu') || !el.closest('.pop-anchor')) closeMenus();
  var act = el.getAttribute('data-act');
  var view = el.getAttribute('data-view');
  if (act) {
    switch (act) {
      case 'lang': setLang(LANG === 'en' ? 'ar' : 'en'); break;
      case 'login-lang': setLang(LANG === 'en' ? 'ar' : 'en'); break;
      case 'dark': toggleDark(); break;
      case 'design': openDesign(); break;
      case 'bell':
        $('bellMenu').hidden = !$('bellMenu').hidden;
        closeMenus('bellMenu');
        if (!$('bellMenu').hidden) drawBell();
        break;
      case 'user-menu':
        $('userMenu').hidden = !$('userMenu').hidden;
        closeMenus('userMenu');
        break;
      case 'menu-settings': showView('settings'); break;
      case 'my-recovery': myRecoveryCode(); break;
      case 'logout': logout(); break;
      case 'logout-confirm': if (await odonixConfirm(t('logout_q'), t('logout'))) logout(); break;
      case 'show-recover': openRecover(); break;
      case 'show-login': showBox('loginForm'); break;
      case 'show-join': if (typeof joinBoxOpen === 'function') { showBox('joinBox'); joinBoxOpen(); } break;
      case 'rc-copy': copyRecoveryCode(); break;
      case 'rc-ok': $('rcDialog').close(); break;
      case 'hidden-toggle': HIDDEN_OPEN = !HIDDEN_OPEN; renderNav(); break;
      case 'audit-reload': loadAudit(); break;
      case 'holiday-add': addHoliday(); break;
    }
    return;
  }
  if (el.hasAttribute('data-hide')) { hideNavItem(el.getAttribute('data-hide')); return; }
  if (el.hasAttribute('data-unhide')) { unhideNavItem(el.getAttribute('data-unhide')); return; }
  if (el.hasAttribute('data-open-hidden')) { showView(el.getAttribute('data-open-hidden')); return; }
  if (el.hasAttribute('data-tab')) { openSettingsTab(el.getAttribute('data-tab')); return; }
  if (el.hasAttribute('data-uact')) { userAction(el.getAttribute('data-uact'), el.getAttribute('data-uid')); return; }
  if (el.hasAttribute('data-restore')) { restorePatient(el.getAttribute('data-restore')); return; }
  if (el.hasAttribute('data-hol-del')) { removeHoliday(el.getAttribute('data-hol-del')); return; }
  if (view && ME) { closeMenus(); showView(view); }
});

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape') closeMenus();
});

$('loginForm').addEventListener('submit', onLoginSubmit);
$('registerForm').addEventListener('submit', onRegisterSubmit);
$('recoverForm').addEventListener('submit', onRecoverSubmit);
$('recoverForm').addEventListener('change', function (e) {
  if (e.target.name === 'action') $('recoverForm').querySelector('.rec-pw').hidden = e.target.value !== 'change';
});
$('clinicForm').addEventListener('submit', saveClinic);
$('open24').addEventListener('change', function (e) {
  var f = $('clinicForm');
  setOpen24(e.target.checked, e.target.checked ? '' : CLINIC.work_start === '00:00' ? '' : CLINIC.work_start,
    CLINIC.work_end === '24:00' ? '' : CLINIC.work_end);
  if (!e.target.checked) f.elements.work_start.focus();
});
$('userAddForm').addEventListener('submit', addUser);
$('auditFilter').addEventListener('input', drawAudit);

var SEARCH_TIMER = null;
$('globalSearch').addEventListener('input', function () {
  clearTimeout(SEARCH_TIMER);
  SEARCH_TIMER = setTimeout(function () {
    var q = $('globalSearch').value;
    var box = $('patientSearch');
    if (box) { box.value = q; box.dispatchEvent(new Event('input', { bubbles: true })); }
    window.PATIENT_QUERY = q;
    if (CURRENT_VIEW === 'patients') renderAll(); else showView('patients');
  }, 350);
});

/* splash */
(function () {
  var s = $('splash');
  var gone = function () {
    if (!s.isConnected) return;
    s.remove();
    var first = document.querySelector('#loginOverlay:not([hidden]) .auth-box:not([hidden]) input');
    if (first) first.focus();
  };
  // a click or a key dismisses it at once; on its own it fades out
  s.addEventListener('click', gone);
  document.addEventListener('keydown', gone, { once: true });
  setTimeout(function () {
    if (!s.isConnected) return;
    s.classList.add('out');
    setTimeout(gone, 380);
  }, 2600);
}());

boot();
