-- The demo catalogue: a few services whose payments the local site takes.
-- Run in the database folder on services.db; rows are replaced, others kept.
ATTACH DATABASE 'services_find.db' AS find;
ATTACH DATABASE 'services_tmpl.db' AS tmpl;
BEGIN;
-- "Демо ЖКХ" takes payment QR codes: its account, INN and BIC are in its
-- parameters, and the payer's account is the last six digits of the code's.
INSERT OR REPLACE INTO services (id, type, name, full_name, account, enable, max_amount, img, parametrs_json) VALUES
  (200001, 1, 'Связь', 'Связь', '408', 1, NULL, NULL, NULL),
  (200002, 1, 'Коммунальные услуги', 'Коммунальные услуги', '408', 1, NULL, NULL, NULL),
  (100001, 1, 'Мобильная связь', 'Мобильная связь', '408', 1, NULL, NULL, NULL),
  (100002, 1, 'Интернет', 'Интернет', '408', 1, NULL, NULL, NULL),
  (100003, 1, 'Квартплата', 'Квартплата', '408', 1, NULL, NULL, NULL),
  (1, 1, 'Демо Мобайл', 'ООО «Демо Мобайл»', '408', 1, 15000, 'demo_mobile.png', NULL),
  (2, 1, 'Демо Интернет и ТВ', 'ООО «Демо Телеком»', '408', 1, 15000, 'demo_tv.png', NULL),
  (3, 1, 'Демо ЖКХ', 'МУП «Демо ЖКХ»', '407', 1, 50000, 'demo_gkh.png',
   '{"personal_acc":"40702810900000000003","inn":"7701000003","bic":"044525225",'
   || '"qr_barcode_params":{"qr_acc_length":6}}');
INSERT OR IGNORE INTO parent (id_services, id_parent) VALUES
  (100001, 200001), (100002, 200001), (100003, 200002),
  (1, 100001), (2, 100001), (2, 100002), (3, 100003);
DELETE FROM find.hash_find WHERE id IN (1, 2, 3);
INSERT INTO find.hash_find (id, name) VALUES
  (1, 'демо мобайл'), (2, 'демо интернет и тв'), (3, 'демо жкх квартплата');
INSERT OR REPLACE INTO tmpl.srv_tmpl (id, service_template_json, requisites_json) VALUES
  (1, '{"position":{"width":760,"height":560}}', ''),
  (2, '{"position":{"width":760,"height":560}}', ''),
  (3, '{"position":{"width":760,"height":600}}', '');
COMMIT;
