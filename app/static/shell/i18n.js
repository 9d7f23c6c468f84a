// Translation: the shell's words, the page's texts in the current language,
// the option and people pickers, and switching the language.

import { MSG_TIMER } from '../kit/dialogs.js';
import { $ } from '../kit/dom.js';
import { addErrors } from '../kit/errors.js';
import { kitFollowLanguage } from '../kit/fields.js';
import { addTexts, LANG, setLanguage, t } from '../kit/lang.js';
import { optionList } from '../kit/options.js';
import { esc } from '../kit/text.js';
import { fmtTime12 } from '../kit/times.js';
import { api } from './api.js';
import { doctorName } from './data.js';
import { NAV_LANG, renderAll, scheduleNav } from './nav.js';
import { hasPerm, roleName } from './perms.js';
import { each, onRegister } from './registry.js';
import { APPTS, CLINIC, DOCTORS, ME, PATIENTS, storeSet } from './state.js';

export var I18N = {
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
// A booking named by its id in a server message, by its patient, doctor and
// time (from the book the screen holds).
export function bookingText(id, lang) {
  var a = APPTS.find(function (x) { return String(x.id) === String(id); });
  if (!a) return '';
  var d = a.doctor_id != null && a.doctor_id !== '' ? doctorName(a.doctor_id) : '';
  var when = fmtTime12(a.time, lang);
  if (lang === 'en') return ': ' + (a.patient_name || '') + (d ? ' with ' + d : '') + ' at ' + when;
  return ': ' + (a.patient_name || '') + (d ? ' مع ' + d : '') + ' الساعة ' + when;
}
export function applyI18n() {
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
    var list = optionList(sel.getAttribute('data-opts'));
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
  kitFollowLanguage();
  each('onLanguage');
}
export function setLang(l) {
  setLanguage(l);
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

// The shell's words, then each screen's texts and its translations of server
// messages as it registers.
addTexts(I18N);
onRegister(function (screen) {
  addTexts(screen.texts);
  addErrors(screen.errors);
});
