-- What the suite reads besides what it writes itself: a template class, an account with two
-- item classes, their items, and a transfer table whose filter option the suite updates.
INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (1, 'C01', 'Expenses');
INSERT INTO Currency (FCurrencyID, FNumber, FName) VALUES (1, 'EUR', 'Euro');
INSERT INTO Account (FAccountID, FNumber, FName, FDC, FCurrencyID) VALUES (8, '6000', 'Travel', 1, 1);
INSERT INTO ItemClass (FItemClassID, FNumber, FName) VALUES (1, 'DEP', 'Department');
INSERT INTO ItemClass (FItemClassID, FNumber, FName) VALUES (2, 'PRJ', 'Project');
INSERT INTO Item (FItemID, FItemClassID, FNumber, FName) VALUES (1, 1, 'D1', 'Sales');
INSERT INTO Item (FItemID, FItemClassID, FNumber, FName) VALUES (2, 1, 'D2', 'Support');
INSERT INTO Item (FItemID, FItemClassID, FNumber, FName) VALUES (3, 2, 'P1', 'Alpha');
INSERT INTO AccountItemClass (FAccountID, FItemClassID) VALUES (8, 1);
INSERT INTO AccountItemClass (FAccountID, FItemClassID) VALUES (8, 2);
INSERT INTO qxtranstables (FID, FName, FTableName, FFilter) VALUES (1, 'Items', 'Item', '');
