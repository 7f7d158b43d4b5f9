' The component as a script client on Windows sees it: created by ProgID, called late-bound,
' errors read from Err after On Error Resume Next, against a database reached through ODBC.
' cscript exits 0 whatever happens, so the last line, "N passed, N failed", is what the harness
' reads.
'
' Arguments: the properties string (ConnectString={...};UserID=7) of a database that holds
' the rows of seed.sql.
Option Explicit

Const kClashError = &H80040000
Const kUserID = 7
Const kClass = 1

Dim passed, failed
passed = 0
failed = 0

Sub Check(name, condition)
  If condition Then
    passed = passed + 1
  Else
    failed = failed + 1
    WScript.Echo "FAIL: " & name
  End If
End Sub

' Err as the statement before left it, then cleared.
Function TakeError()
  TakeError = Array(Err.Number, Err.Description)
  Err.Clear
End Function

Function TakeNumber()
  TakeNumber = Err.Number
  Err.Clear
End Function

Sub CheckNoError(name)
  Dim e : e = TakeError()
  Check name & " raises nothing (got &H" & Hex(e(0)) & " " & e(1) & ")", e(0) = 0
End Sub

Function NewRecord(keys, values)
  Dim record, i
  Set record = CreateObject("Records.KeyedRecord")
  For i = 0 To UBound(keys)
    record.SetValue keys(i), values(i)
  Next
  Set NewRecord = record
End Function

Function NewEntry(line, explanation, amount)
  Set NewEntry = NewRecord(Array("FID", "FEntryID", "FExplanation", "FAccountID", "FDC", _
                                 "FAmount", "FCurrencyID"), _
                           Array(-1, line, explanation, 8, 1, amount, 1))
End Function

Function NewTemplate(fid, number, name, entries)
  Dim header, vector, entry
  Set vector = CreateObject("Records.RecordVector")
  For Each entry In entries
    vector.Add entry
  Next
  Set header = NewRecord(Array("FID", "FParentID", "FNumber", "FName", "FVoucherID", "FBillerID"), _
                         Array(fid, kClass, number, name, 3, -1))
  header.SetValue "Entry", vector
  Set NewTemplate = header
End Function

' The current row of a recordset as "name=value|name=value", read field by field.
Function RowText(rs)
  Dim i, text
  text = ""
  For i = 0 To rs.Fields.Count - 1
    If i > 0 Then text = text & "|"
    text = text & rs.Fields(i).Name & "=" & rs.Fields(i).Value
  Next
  RowText = text
End Function

' The rows of a recordset whose FID is `fid`, counted while walking it to its end.
Function RowsWithId(rs, fid)
  Dim n : n = 0
  Do While Not rs.EOF
    If rs("FID").Value = fid Then n = n + 1
    rs.MoveNext
  Loop
  RowsWithId = n
End Function

Dim props
props = WScript.Arguments(0)

Dim obj
On Error Resume Next
Set obj = CreateObject("Parvolin.DataObject")
CheckNoError "CreateObject(""Parvolin.DataObject"")"
If Not IsObject(obj) Then
  WScript.Echo passed & " passed, " & failed & " failed"
  WScript.Quit 1
End If

' --- Save with entries, and read every value back ---------------------------------------------
Dim id
id = obj.SaveTemplate(props, NewTemplate(-1, "T001", "Taxi", _
                                         Array(NewEntry(1, "Taxi fare", 42.5), _
                                               NewEntry(2, "Tip", 4.25))))
CheckNoError "SaveTemplate of a new template"
Check "SaveTemplate answers the new template's identifier: " & id, VarType(id) = vbLong And id > 0

Dim rs
Set rs = obj.GetTplData(props, kClass)
CheckNoError "GetTplData"
Check "GetTplData answers one row of class 1: " & rs.RecordCount, rs.RecordCount = 1
Check "the recordset starts on its first row", Not rs.EOF And Not rs.BOF
Check "the header reads back: " & RowText(rs), _
      rs("FID") = id And rs("FParentID") = kClass And rs("FNumber") = "T001" And _
      rs("FName") = "Taxi" And rs("FVoucherID") = 3 And rs("FBillerID") = kUserID
Check "FDate is a date: " & TypeName(rs("FDate").Value), IsDate(rs("FDate").Value)
Check "rs.Fields(""FName"") is rs(""FName"")", rs.Fields("FName").Value = rs("FName").Value
Check "rs.Fields.Item(0).Name", rs.Fields.Item(0).Name = rs.Fields(0).Name
rs.MoveNext
Check "MoveNext past the last row reaches EOF", rs.EOF
rs.MoveNext
Check "MoveNext at EOF raises 3021", TakeNumber() = 3021

Set rs = obj.GetTlpEntrysData(props, id)
CheckNoError "GetTlpEntrysData"
Check "both entries read back: " & rs.RecordCount, rs.RecordCount = 2
Dim entryText : entryText = ""
Do While Not rs.EOF
  entryText = entryText & rs("FEntryID") & ":" & rs("FExplanation") & ":" & rs("FAccountID") & _
              ":" & rs("FDC") & ":" & rs("FAmount") & ":" & rs("FCurrencyID") & ":" & _
              rs("FParentID") & ";"
  rs.MoveNext
Loop
Check "the entries' values: " & entryText, _
      entryText = "1:Taxi fare:8:1:42.5:1:" & id & ";2:Tip:8:1:4.25:1:" & id & ";"

' --- The recordset as a script reads it: moving, positions, sort, filter, rows, a clone ---
Set rs = obj.GetTlpEntrysData(props, id)
Check "TypeName names the recordset's interface: " & TypeName(rs), _
      TypeName(rs) = "_Recordset" Or TypeName(rs) = "Recordset"
Check "an open recordset's State is 1", rs.State = 1
Check "it supports MovePrevious (adMovePrevious)", rs.Supports(&H200)
rs.MoveLast
Check "MoveLast reaches the second entry", rs("FEntryID") = 2 And rs.AbsolutePosition = 2
rs.MovePrevious
Check "MovePrevious returns to the first", rs("FEntryID") = 1 And Not rs.BOF
rs.MovePrevious
Check "MovePrevious before the first reaches BOF", rs.BOF And Not rs.EOF
rs.MoveFirst
rs.Move 1
Check "Move 1 from the first", rs("FEntryID") = 2
rs.AbsolutePosition = 1
Check "AbsolutePosition = 1 goes to the first", rs("FEntryID") = 1
rs.Sort = "FEntryID DESC"
Check "Sort by FEntryID DESC: " & rs.Sort, rs("FEntryID") = 2 And rs.Sort = "FEntryID DESC"
rs.Filter = "FExplanation = 'Tip'"
Check "a Filter leaves the tip: " & rs.RecordCount, rs.RecordCount = 1 And rs("FAmount") = 4.25
rs.Filter = 0
Check "Filter = 0 (adFilterNone) clears it: " & rs.RecordCount, rs.RecordCount = 2
Dim rows : rows = rs.GetRows()
Check "GetRows gives fields by rows", UBound(rows, 1) = rs.Fields.Count - 1 And UBound(rows, 2) = 1
Check "GetRows moved to EOF", rs.EOF
Dim copy : Set copy = rs.Clone()
Check "a clone starts on its first row", Not copy.EOF And copy.RecordCount = 2
Check "Fields(i).Type and DefinedSize: " & rs.Fields("FExplanation").Type & " " & _
      rs.Fields("FExplanation").DefinedSize, rs.Fields(0).Type > 0 And _
      rs.Fields("FExplanation").DefinedSize = Len("Taxi fare")
copy.AddNew
Check "AddNew is an operation not supported (3251)", TakeNumber() = 3251
rs.Close
Check "Close: State 0", rs.State = 0
rs.MoveFirst
Check "a closed recordset raises 3704", TakeNumber() = 3704

' --- Re-save: the same identifier, the new values, the old entries replaced ----------------
Dim again
again = obj.SaveTemplate(props, NewTemplate(id, "T001", "Taxi and tip", _
                                            Array(NewEntry(1, "Taxi and tip", 46.75))))
CheckNoError "SaveTemplate of the stored template"
Check "a re-save keeps the identifier: " & again, again = id
Set rs = obj.GetTplData(props, kClass)
Check "the re-saved name reads back", rs("FName") = "Taxi and tip" And rs.RecordCount = 1
Set rs = obj.GetTlpEntrysData(props, id)
Check "the re-save replaced the entries: " & rs.RecordCount, rs.RecordCount = 1 And rs("FAmount") = 46.75

' --- A clash: the number is taken in the class -------------------------------------------
Dim clash, e
clash = obj.SaveTemplate(props, NewTemplate(-1, "T001", "Another", Array(NewEntry(1, "x", 1))))
e = TakeError()
Check "a clashing number raises &H80040000 (got &H" & Hex(e(0)) & ")", e(0) = kClashError
Check "the clash text names the number: " & e(1), InStr(e(1), "'T001' is already used") > 0

' --- The abort vote: an entry the database refuses after the header was written ------------
clash = obj.SaveTemplate(props, NewTemplate(-1, "T002", "Half", _
                                            Array(NewEntry(1, "fine", 1), _
                                                  NewEntry(2, "bad", "not an amount"))))
e = TakeError()
Check "a save whose entry fails raises an error", e(0) <> 0
Set rs = obj.GetTplData(props, kClass)
Check "the failed save left no header: " & rs.RecordCount, rs.RecordCount = 1 And rs("FNumber") = "T001"

' --- Checks ------------------------------------------------------------------------------
Check "CheckExp of a valid expression is True", obj.CheckExp(props, "1+1") = True
CheckNoError "CheckExp"
Check "CheckExp of an invalid expression is False", obj.CheckExp(props, "1+") = False
Check "CheckFilter of a valid filter is True", obj.CheckFilter(props, "FItemClassID = 1", "Item") = True
Check "CheckFilter of an invalid filter is False", obj.CheckFilter(props, "FNumber ==== ", "Item") = False
Check "CheckExp with a bad connection string is False", _
      obj.CheckExp("ConnectString={Provider=Nowhere};UserID=7", "1") = False
CheckNoError "the checks"

' --- The option, quotes and all ------------------------------------------------------------
obj.UpdateOption props, "FName = 'O''Brien' AND FNumber <> ""x""", 1
CheckNoError "UpdateOption with quotes"

' --- Item classes --------------------------------------------------------------------------
Dim links
Set links = CreateObject("Records.RecordVector")
links.Add NewRecord(Array("FID", "FItemClassID"), Array(5, 2))
obj.SaveItemClass props, links
CheckNoError "SaveItemClass"
Set rs = obj.GetAdds(props, 5)
CheckNoError "GetAdds"
Check "GetAdds reads the saved link back: " & RowText(rs), _
      rs.RecordCount = 1 And rs("FItemClassID") = 2 And rs("FNumber") = "PRJ" And rs("FName") = "Project"

' --- Lists ---------------------------------------------------------------------------------
Dim items
Set items = obj.GetAllItems(props)
CheckNoError "GetAllItems"
Check "GetAllItems lists the three items: " & items.Count, items.Count = 3
Check "an item's values", items(0).GetValue("FNumber") = "D1" And items(2).GetValue("FName") = "Alpha"

Dim classes, account
account = 8
Set classes = obj.GetItemClass(props, account)
CheckNoError "GetItemClass"
Check "GetItemClass lists the account's two classes: " & classes.Count, classes.Count = 2
Check "the classes in order", classes(0).GetValue("FNumber") = "DEP" And classes(1).GetValue("FName") = "Project"

' --- Delete ------------------------------------------------------------------------------
obj.DelTemplate props, id
CheckNoError "DelTemplate"
Set rs = obj.GetTplData(props, kClass)
Check "the deleted template is gone", rs.EOF And rs.RecordCount = 0
Set rs = obj.GetTlpEntrysData(props, id)
Check "its entries are gone", rs.EOF

' --- Late binding's own errors -------------------------------------------------------------
obj.NoSuchMethod 1
Check "an unknown member raises 438", TakeNumber() = 438

WScript.Echo passed & " passed, " & failed & " failed"
