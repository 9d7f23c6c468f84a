// The kit's own words, the lists of treatment types and patient sources, and
// the option lists of the kit's fields.
export var KIT_TEXTS = {
  ar: {
    date_ph: 'يوم/شهر/سنة', month_ph: 'شهر/سنة', time_ph: '--:--', open_calendar: 'افتح التقويم', open_clock: 'اختار الساعة',
    tp_am: 'صباحًا', tp_pm: 'مساءً', tp_hour: 'الساعة', tp_min: 'الدقائق', tp_clear: 'مسح', tp_ok: 'تمام',
    ss_ph: 'اكتب للبحث...', ss_count: '{n} من {m}', ss_none: 'مفيش نتيجة',
    saved: 'تم الحفظ ✓', deleted: 'تم الحذف', del_confirm: 'متأكد إنك عايز تحذف ده؟ (هيروح سلة المحذوفات، والمالك يقدر يرجعه)',
    ok: 'موافق', cancel: 'إلغاء', save: 'حفظ', close: 'إغلاق', yes: 'نعم', no: 'لا',
    gender_m: 'ذكر', gender_f: 'أنثى',
    emp_time_both: 'اكتب ميعاد بداية ونهاية الشيفت الاتنين', shift_from: 'من', shift_to: 'إلى',
    name_phone_req: 'الاسم ورقم الموبايل مطلوبين',
    f_name: 'الاسم', f_phone: 'الموبايل', f_age: 'السن', f_gender: 'النوع', f_dob: 'تاريخ الميلاد', f_source: 'عرفنا منين',
    f_room: 'الغرفة', f_history: 'التاريخ المرضي', f_allergies: 'الحساسية', f_chronic: 'أمراض مزمنة', f_medications: 'أدوية',
    f_dental_history: 'تاريخ الأسنان', f_notes: 'ملاحظات', f_type: 'الإجراء', f_tooth: 'السنة', f_cost: 'التكلفة',
    f_date: 'التاريخ', f_time: 'الوقت', f_reason: 'السبب', f_doctor: 'الطبيب', f_chair: 'الكرسي', f_status: 'الحالة',
    f_kind: 'النوع', f_text: 'الكشف / الملاحظة', f_med: 'الدواء', f_dose: 'الجرعة', f_instructions: 'التعليمات',
    edit_patient: 'تعديل بيانات المريض', edit_treatments: 'تعديل العلاج', edit_appointments: 'تعديل الموعد', edit_records: 'تعديل السجل',
    src_facebook: 'فيسبوك', src_instagram: 'إنستجرام', src_whatsapp: 'واتساب', src_google: 'جوجل', src_tiktok: 'تيك توك',
    src_website: 'الموقع', src_referral: 'ترشيح', src_walkin: 'زيارة مباشرة', src_phone: 'تليفون', src_other: 'أخرى',
    tt_checkup: 'كشف', tt_filling: 'حشو عادي', tt_filling_root: 'حشو عصب', tt_root: 'علاج جذور', tt_extract: 'خلع',
    tt_crown: 'تركيبة / طربوش', tt_implant: 'زراعة', tt_clean: 'تنظيف وتلميع', tt_ortho: 'تقويم', tt_whiten: 'تبييض', tt_other: 'أخرى',
    st_upcoming: 'قادم', st_done: 'تم', st_cancelled: 'ملغي', st_no_show: 'لم يحضر',
    rk_note: 'ملاحظة', rk_diagnosis: 'تشخيص', rk_prescription: 'روشتة',
    default_clinic: 'عيادة الأسنان', dr_prefix: 'د.', rx_patient: 'اسم المريض', rx_date: 'التاريخ', rx_age: 'السن',
    rx_file: 'رقم الملف', rx_med: 'الدواء', rx_dose: 'الجرعة', rx_instr: 'التعليمات', rx_sign: 'توقيع الطبيب',
    no_record: 'السجل ده مش موجود.',
    chk_date: 'التاريخ ده مش صحيح، اكتبه يوم/شهر/سنة', chk_month: 'الشهر ده مش صحيح، اكتبه شهر/سنة', chk_time: 'الساعة دي مش صحيحة، اكتبها زي 4:30 م',
    chk_dob_future: 'تاريخ الميلاد مينفعش يكون بعد النهارده', chk_phone: 'الرقم يكون أرقام بس (مسموح + ومسافات)',
    chk_min: 'مينفعش يكون أقل من {n}', chk_max: 'مينفعش يكون أكبر من {n}', chk_number: 'اكتب رقم',
    chk_required: 'الخانة دي مطلوبة',
    del_patient: 'تحذف ملف المريض {n} (ملف رقم {f})؟', del_appt: 'تحذف موعد {n} يوم {d} الساعة {t}؟',
    del_queue: 'تشيل {n} من قائمة الانتظار النهارده؟', del_trash_note: 'هيروح سلة المحذوفات، وصاحب الصلاحية يقدر يرجعه من هناك.',
    del_no_trash: 'ده مش بيظهر في سلة المحذوفات.', act_delete_yes: 'احذف', act_remove_yes: 'شيل من القائمة'
  },
  en: {
    date_ph: 'dd/mm/yyyy', month_ph: 'mm/yyyy', time_ph: '--:--', open_calendar: 'Open calendar', open_clock: 'Pick a time',
    tp_am: 'AM', tp_pm: 'PM', tp_hour: 'Hour', tp_min: 'Minutes', tp_clear: 'Clear', tp_ok: 'OK',
    ss_ph: 'Type to search...', ss_count: '{n} of {m}', ss_none: 'No match',
    saved: 'Saved ✓', deleted: 'Deleted', del_confirm: 'Delete this? (it goes to Trash; the owner can restore it)',
    ok: 'OK', cancel: 'Cancel', save: 'Save', close: 'Close', yes: 'Yes', no: 'No',
    gender_m: 'Male', gender_f: 'Female',
    emp_time_both: 'Enter both the start and the end of the shift', shift_from: 'From', shift_to: 'To',
    name_phone_req: 'Name and mobile number are required',
    f_name: 'Name', f_phone: 'Mobile', f_age: 'Age', f_gender: 'Gender', f_dob: 'Date of birth', f_source: 'Source',
    f_room: 'Room', f_history: 'Medical history', f_allergies: 'Allergies', f_chronic: 'Chronic diseases', f_medications: 'Medications',
    f_dental_history: 'Dental history', f_notes: 'Notes', f_type: 'Procedure', f_tooth: 'Tooth', f_cost: 'Cost',
    f_date: 'Date', f_time: 'Time', f_reason: 'Reason', f_doctor: 'Doctor', f_chair: 'Chair', f_status: 'Status',
    f_kind: 'Kind', f_text: 'Exam / note', f_med: 'Medicine', f_dose: 'Dose', f_instructions: 'Instructions',
    edit_patient: 'Edit patient', edit_treatments: 'Edit treatment', edit_appointments: 'Edit appointment', edit_records: 'Edit record',
    src_facebook: 'Facebook', src_instagram: 'Instagram', src_whatsapp: 'WhatsApp', src_google: 'Google', src_tiktok: 'TikTok',
    src_website: 'Website', src_referral: 'Referral', src_walkin: 'Walk-in', src_phone: 'Phone', src_other: 'Other',
    tt_checkup: 'Checkup', tt_filling: 'Filling', tt_filling_root: 'Root filling', tt_root: 'Root canal', tt_extract: 'Extraction',
    tt_crown: 'Crown / Bridge', tt_implant: 'Implant', tt_clean: 'Cleaning & polish', tt_ortho: 'Orthodontics', tt_whiten: 'Whitening', tt_other: 'Other',
    st_upcoming: 'Upcoming', st_done: 'Done', st_cancelled: 'Cancelled', st_no_show: 'No-show',
    rk_note: 'Note', rk_diagnosis: 'Diagnosis', rk_prescription: 'Prescription',
    default_clinic: 'Dental Clinic', dr_prefix: 'Dr.', rx_patient: 'Patient', rx_date: 'Date', rx_age: 'Age',
    rx_file: 'File no.', rx_med: 'Medicine', rx_dose: 'Dose', rx_instr: 'Instructions', rx_sign: 'Doctor\u2019s signature',
    no_record: 'This record no longer exists.',
    chk_date: 'This date is not valid; write it as day/month/year', chk_month: 'This month is not valid; write it as month/year', chk_time: 'This time is not valid; write it like 4:30 PM',
    chk_dob_future: 'The date of birth cannot be after today', chk_phone: 'Digits only (a + and spaces are allowed)',
    chk_min: 'Cannot be below {n}', chk_max: 'Cannot be above {n}', chk_number: 'Enter a number',
    chk_required: 'This field is required',
    del_patient: 'Delete the file of {n} (file no. {f})?', del_appt: 'Delete the appointment of {n} on {d} at {t}?',
    del_queue: 'Remove {n} from today\u2019s waiting list?', del_trash_note: 'It goes to the trash; a user with the right can restore it from there.',
    del_no_trash: 'It does not appear in the trash.', act_delete_yes: 'Delete', act_remove_yes: 'Remove from the list'
  }
};
export var TREATMENT_TYPES = ['checkup', 'filling', 'filling_root', 'root', 'extract', 'crown', 'implant', 'clean', 'ortho', 'whiten', 'other'];
export var PATIENT_SOURCES = ['facebook', 'instagram', 'whatsapp', 'google', 'tiktok', 'website', 'referral', 'walkin', 'phone', 'other'];
// Option lists whose labels follow the language: select[data-opts="<key>"],
// as [value, text key]. Screens add theirs through the registry.
export var KIT_OPTIONS = {
  gender: [['m', 'gender_m'], ['f', 'gender_f']],
  appt_status: [['upcoming', 'st_upcoming'], ['done', 'st_done'], ['cancelled', 'st_cancelled']],
  treatment_type: TREATMENT_TYPES.map(function (k) { return [k, 'tt_' + k]; }),
  record_kind: [['note', 'rk_note'], ['diagnosis', 'rk_diagnosis'], ['prescription', 'rk_prescription']],
  source: PATIENT_SOURCES.map(function (k) { return [k, 'src_' + k]; })
};
